#pragma once

#include <string>
#include <vector>

#include "saveload.h"

namespace vantorel::zft {

// Readers of version 4 that the later versions keep.
bool readPlacementList(std::vector<Placement>& placements, Loader& loader);
void decodeInputFlags(Input& input, Loader& loader);
void decodeOutputFlags(Output& output, Loader& loader);
// Scales, zero points, reserved words, tail record and the closing boundary of a description.
bool readDescriptionTail(Input& input, Loader& loader);
bool readDescriptionTail(Output& output, Loader& loader);

namespace v4 {

bool load(const std::string& path, ZFT& zft, bool in_place);
bool loadCores(Bundle& bundle, Loader& loader);
bool loadSectionBinaryList(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target);
bool loadCacheDesignation(Bundle& bundle, Loader& loader);

}  // namespace v4

}  // namespace vantorel::zft
