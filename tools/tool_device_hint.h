#pragma once

// What the tools add when the device they would open or list is not there:
// how to have one without hardware.

#include <cstdio>

namespace vantorel::tools {

inline constexpr const char* kNoDeviceHint =
    "No device? NQRUNTIME_DEV_EMULATED_PCIE=1 gives an emulated orvix-rb card; nq_usb_service_sim "
    "(tools/usb_service_sim/ in the build tree) serves simulated USB devices; see the README";

// On standard error, after what the library said.
inline void printNoDeviceHint() { std::fprintf(stderr, "%s\n", kNoDeviceHint); }

}  // namespace vantorel::tools
