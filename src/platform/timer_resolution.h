#pragma once

namespace vantorel::platform {

// The system timer resolution requests of the accelerator. Linux timers are
// not coarsened by default, so both are no-ops that report success (0).
unsigned int timeBeginPeriod(unsigned int periodMs);
unsigned int timeEndPeriod(unsigned int periodMs);

}  // namespace vantorel::platform
