#pragma once

// Seeded random relocatable models for the property tests: activation blocks
// shared between bundles, overlapping, touching and nested private blocks in
// different records, shared blocks over private ones, type-5 blocks of two
// sizes, and relocation addresses, sections, cache batches and image
// addresses of both scopes inside them.

#include <algorithm>
#include <random>

#include "relocation_fixture.h"

namespace relocation_test {

struct Extent {
  uint64_t start;
  uint64_t size;
  bool mappedSection;  // a program section may lie here
};

class ModelGenerator {
 public:
  explicit ModelGenerator(uint32_t seed) : rng_(seed) {}

  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  // `modes` gives each bundle's core mode; the bundles' placements are on `core`.
  zft::ZFT generate(const std::vector<CoreMode>& modes) {
    const size_t count = modes.size();
    specs_.assign(count, writer::BundleSpec{});
    for (size_t b = 0; b < count; ++b) {
      const CoreId core = modes[b] == CoreMode::Single ? kC0Core0 : CoreId{Cluster::Cluster0, Core::GlobalCore};
      cores_.push_back(core);
      specs_[b].cores = {coreConfig(core, modes[b])};
      if (coin()) specs_[b].cores.push_back(coreConfig(core, modes[b]));
      specs_[b].relocation_info.assign(1 + below(2), zft::RelocationInfo{});
      for (zft::RelocationInfo& record : specs_[b].relocation_info) record.core_mode = static_cast<uint32_t>(modes[b]);
    }
    addActivationBlocks(modes);
    for (uint32_t n = 1 + below(3); n > 0; --n) addPrivateRegion();
    if (coin()) addSharedOverPrivate();
    if (coin()) addTypeFive();
    if (coin()) addRegion(4, true);
    addUses(modes);
    return modelOf(specs_);
  }

 private:
  uint64_t nextRegion() { return region_ += 0x10000; }
  uint64_t size() { return 0x100 * (1 + below(0x30)); }
  size_t anyBundle() { return below(static_cast<uint32_t>(specs_.size())); }
  zft::RelocationInfo& anyRecord(size_t b) {
    return specs_[b].relocation_info[below(static_cast<uint32_t>(specs_[b].relocation_info.size()))];
  }
  // False when the record already has a block there (the record keeps it).
  bool put(zft::RelocationInfo& record, uint64_t start, uint64_t length, uint8_t type) {
    return record.blocks.emplace(start, zft::RelocationBlock{start, length, type}).second;
  }
  void addRegion(uint8_t type, bool mapped) {
    const uint64_t start = nextRegion();
    const uint64_t length = size();
    put(anyRecord(anyBundle()), start, length, type);
    extents_.push_back({start, length, mapped});
  }

  // Inputs and outputs in activation blocks; a bundle may take an earlier
  // bundle's block, which puts both in one offset group.
  void addActivationBlocks(const std::vector<CoreMode>& modes) {
    std::vector<Extent> activation;
    for (size_t b = 0; b < specs_.size(); ++b) {
      for (const uint8_t type : {uint8_t{1}, uint8_t{2}}) {
        Extent block{};
        if (!activation.empty() && below(3) == 0) {
          block = activation[below(static_cast<uint32_t>(activation.size()))];
        } else {
          block = {nextRegion(), size(), false};
          activation.push_back(block);
          extents_.push_back(block);
        }
        put(specs_[b].relocation_info[0], block.start, block.size, type);
        const uint64_t address = block.start + below(static_cast<uint32_t>(block.size));
        if (type == 1) {
          specs_[b].inputs.push_back(recordAt<zft::Input>(address, "in", cores_[b], modes[b]));
        } else {
          specs_[b].outputs.push_back(recordAt<zft::Output>(address, "out", cores_[b], modes[b]));
        }
      }
    }
  }

  // Overlapping, touching and nested private blocks in different records.
  void addPrivateRegion() {
    const uint64_t start = nextRegion();
    uint64_t end = start + size();
    put(anyRecord(anyBundle()), start, end - start, 0);
    for (uint32_t n = below(3); n > 0; --n) {
      const uint32_t form = below(3);
      const uint64_t from = form == 0 ? end : start + 0x100 * below(static_cast<uint32_t>((end - start) / 0x100));
      const uint64_t length = form == 2 ? std::min<uint64_t>(0x100, end - from) : size();
      if (put(anyRecord(anyBundle()), from, std::max<uint64_t>(length, 0x100), 0)) {
        end = std::max(end, from + std::max<uint64_t>(length, 0x100));
      }
    }
    extents_.push_back({start, end - start, true});
  }

  // A shared block at the start of a private block that it covers.
  void addSharedOverPrivate() {
    const uint64_t start = nextRegion();
    const uint64_t shared = size();
    zft::RelocationInfo& sharedRecord = anyRecord(anyBundle());
    zft::RelocationInfo& privateRecord = anyRecord(anyBundle());
    put(sharedRecord, start, shared, 3);
    // In another record only: within one record the first block of a start wins.
    if (&privateRecord != &sharedRecord) {
      put(privateRecord, start, 0x100 * (1 + below(static_cast<uint32_t>(shared / 0x100))), 0);
    }
    extents_.push_back({start, shared, true});
  }

  // Two type-5 blocks of one start and two sizes; addresses only in both.
  void addTypeFive() {
    const uint64_t start = nextRegion();
    const uint64_t a = size();
    const uint64_t b = size();
    const size_t first = anyBundle();
    put(specs_[first].relocation_info[0], start, a, 5);
    put(specs_[first].relocation_info.back(), start, b, 5);
    if (specs_[first].relocation_info.size() == 1) put(anyRecord((first + 1) % specs_.size()), start, b, 5);
    extents_.push_back({start, std::min(a, b), true});
  }

  uint64_t anyAddress(const Extent& extent) { return extent.start + below(static_cast<uint32_t>(extent.size)); }
  const Extent& anyExtent(bool mappedOnly) {
    for (;;) {
      const Extent& extent = extents_[below(static_cast<uint32_t>(extents_.size()))];
      if (!mappedOnly || extent.mappedSection) return extent;
    }
  }

  // Relocation addresses, sections, cache batches and image addresses.
  void addUses(const std::vector<CoreMode>& modes) {
    static const uint32_t kMapped[] = {15, 16, 17, 18, 19, 20, 30};
    static const uint32_t kLocal[] = {0, 1, 2, 3, 5, 7};
    static const Core kCores[] = {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore};
    for (size_t b = 0; b < specs_.size(); ++b) {
      writer::BundleSpec& spec = specs_[b];
      for (zft::RelocationInfo& record : spec.relocation_info) {
        for (uint32_t n = 1 + below(6); n > 0; --n) record.addresses[anyAddress(anyExtent(false))].refs0 = {below(9)};
        record.group = static_cast<uint8_t>(below(2));
        for (uint32_t n = 1 + below(2); n > 0; --n) {
          if (record.group == 1) {
            record.extra_addresses.push_back(imemBase({Cluster(0x10000 * (1 + below(2))), kCores[below(5)]}));
          } else {
            const Extent& extent = anyExtent(false);
            record.extra_addresses.push_back(coin() || record.addresses.empty() ? extent.start
                                                                                : record.addresses.begin()->first);
          }
        }
      }
      for (uint32_t n = below(4); n > 0; --n) {
        spec.section_binaries.push_back(sectionAt(kMapped[below(7)], anyAddress(anyExtent(true)), cores_[b], modes[b]));
      }
      if (coin()) {
        CoreId local = cores_[b];
        if (modes[b] != CoreMode::Single) local.core = kCores[below(5)];
        spec.section_binaries.push_back(sectionAt(kLocal[below(6)], 0x4000, local, modes[b]));
      }
      if (coin()) {
        zft::CacheDesignation cache;
        cache.placements = {placementAt(0x77, cores_[b], modes[b])};
        for (uint32_t n = 1 + below(2); n > 0; --n) {
          cache.batches.push_back(
              zft::CacheBatch{below(100), {placementAt(anyAddress(anyExtent(true)), cores_[b], modes[b])}});
        }
        spec.cache_designations.push_back(cache);
      }
    }
  }

  std::mt19937 rng_;
  std::vector<writer::BundleSpec> specs_;
  std::vector<CoreId> cores_;
  std::vector<Extent> extents_;
  uint64_t region_ = 0x100000;
};

inline std::vector<CoreId> someCores(ModelGenerator& gen) {
  std::vector<CoreId> all;
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) all.push_back({cluster, core});
  }
  std::vector<CoreId> chosen;
  for (uint32_t n = 1 + gen.below(8); n > 0; --n) chosen.push_back(all[gen.below(8)]);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

}  // namespace relocation_test
