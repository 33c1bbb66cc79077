#pragma once

#include <string>

#include "saveload.h"

namespace vantorel::zft::v2 {

// Versions 0x20000 to 0x20002: their own framing, skipped words instead of
// most boundaries and a 0xDEADBEEF word after each bundle.
bool load(const std::string& path, ZFT& zft, bool in_place);

}  // namespace vantorel::zft::v2
