/*
 * Version 6 entry points: file loading, the sequence-length reader and the cache-designation
 * reader.
 */
#pragma once

#include <string>

#include "saveload.h"

namespace vantorel::zft::v6 {

bool load(const std::string& path, ZFT& zft, bool in_place);
bool loadSequenceLength(Bundle& bundle, Loader& loader);
bool loadCacheDesignation(Bundle& bundle, Loader& loader);

}  // namespace vantorel::zft::v6
