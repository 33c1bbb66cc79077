#include "zft/zft.h"

#include "vcommon/log.h"

namespace vantorel::zft {

bool ZFT::isSupportedDevice(uint32_t device_id) const {
  // Version 2 files and the 0x6fff0000 marker run on every hardware revision.
  switch (format_version) {
    case 0x20000:
    case 0x20001:
    case 0x20002:
    case 0x6fff0000:
      return true;
    case 0x7fffffff:
      SPDLOG_ERROR("ZFT contains invalid format version");
      return false;
    default:
      return target_device == device_id;
  }
}

}  // namespace vantorel::zft
