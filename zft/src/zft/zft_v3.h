/*
 * Declares the version-3 entry point and the readers for the @MMA and @MTA metadata sections and
 * for placement lists.
 */
#pragma once

#include <string>
#include <vector>

#include "saveload.h"

namespace vantorel::zft::v3 {

bool load(const std::string& path, ZFT& zft, bool in_place);

// Metadata sections shared by versions 3 and later.
bool loadZFTMetaData(ZFT& zft, Loader& loader, const PayloadTarget& target);
bool loadBodyMetaData(Bundle& bundle, Loader& loader, uint32_t bundle_position, const PayloadTarget& target);

bool readPlacementList(std::vector<Placement>& placements, Loader& loader);

}  // namespace vantorel::zft::v3
