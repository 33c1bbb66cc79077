/*
 * Both calls ignore the requested period and return 0, which callers take as success.
 */
#include "platform/timer_resolution.h"

namespace vantorel::platform {

unsigned int timeBeginPeriod(unsigned int) { return 0; }

unsigned int timeEndPeriod(unsigned int) { return 0; }

}  // namespace vantorel::platform
