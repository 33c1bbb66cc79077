#pragma once

#include <string>

#include "saveload.h"

namespace vantorel::zft::v6 {

bool load(const std::string& path, ZFT& zft, bool in_place);
// Checksum test and 24-byte header of versions 6 and 7 (stored checksum at offset 20).
bool verify(Loader& loader);
bool loadZFTHeader(ZFT& zft, Loader& loader, bool (*accepts)(uint32_t));
bool loadSequenceLength(Bundle& bundle, Loader& loader);
bool loadCacheDesignation(Bundle& bundle, Loader& loader);

}  // namespace vantorel::zft::v6
