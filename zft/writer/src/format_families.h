#pragma once

// What the two format families share, and where each begins.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "image_writer.h"
#include "zft/zft.h"

namespace vantorel::zft::writer {

inline uint32_t coreIdWord(const CoreId& id) {
  return static_cast<uint32_t>(static_cast<int32_t>(id.cluster)) | static_cast<uint32_t>(static_cast<int32_t>(id.core));
}

// Clock factors are stored as their base-2 logarithm.
inline uint32_t log2Of(uint32_t factor) { return factor == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(factor)); }

// Layout kinds 1 to 3 carry a tail of run tables.
inline bool hasTail(uint8_t data_type) { return data_type >= 1 && data_type <= 3; }

// Entry count, then per entry its length, the three lists and `skipped` reserved words.
inline void writeTail(ImageWriter& w, const std::vector<TailEntry>& entries, const std::string& label, int skipped) {
  w.size32(label + " tail count", static_cast<uint32_t>(entries.size()));
  for (size_t e = 0; e < entries.size(); ++e) {
    const TailEntry& entry = entries[e];
    w.size32(label + " tail entry " + std::to_string(e) + " length", static_cast<uint32_t>(entry.first.size()));
    for (const auto* list : {&entry.first, &entry.second, &entry.third}) {
      for (uint32_t v : *list) w.u32(v);
    }
    for (int i = 0; i < skipped; ++i) w.skipped();
  }
}

// With one scale per channel the channel count is a count of scales.
template <typename Description>
void writeOriginalChannel(ImageWriter& w, const Description& d, const std::string& label) {
  if (d.per_channel_scale) {
    w.size32(label + " original_channel", d.original_channel);
  } else {
    w.u32(d.original_channel);
  }
}

// The body after the header words, one writer per format family.
void writeUntaggedBody(ImageWriter& w, const ModelSpec& model);  // version 2
void writeTaggedBody(ImageWriter& w, const ModelSpec& model);    // versions 3 to 7

}  // namespace vantorel::zft::writer
