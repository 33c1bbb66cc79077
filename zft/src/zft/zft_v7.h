/*
 * Version 7 entry points: file loading, the GlobalCore executor reader and the relocation reader.
 */
#pragma once

#include <string>

#include "saveload.h"

namespace vantorel::zft::v7 {

bool load(const std::string& path, ZFT& zft, bool in_place);
bool loadGcExecutor(ZFT& zft, Loader& loader, const PayloadTarget& target);
bool loadRelocationInfo(Bundle& bundle, Loader& loader);

}  // namespace vantorel::zft::v7
