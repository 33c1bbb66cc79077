/*
 * Turns the echo model into one with a key-value cache: two cache designations of two batches
 * each, RMEM ids for the cache size and the rearrangement's arguments, a cached sequence length,
 * and two more section binaries on the first core. All addresses are absolute and derive from
 * mainCacheBytes, rounded up to a 64 KiB stride. For example, 0x18000 bytes give a stride of
 * 0x20000, kv_main batches at 0x800010000 and 0x800030000, kv_tail batches at 0x800050000 and
 * 0x800051000, and the type 8 section at 0x800052000.
 */
#include <stdexcept>
#include <utility>
#include <vector>

#include "zft/writer/presets.h"

namespace vantorel::zft::writer {

namespace {

constexpr uint64_t kDdrBase = 0x800000000;  // Core0 of Cluster0
constexpr uint64_t kImem = 0x100800000;     // Core0's IMEM
constexpr uint64_t kCacheStart = 0x10000;   // above the input's area
constexpr uint64_t kStride = 0x10000;

// Rounds up to a multiple of step: 1 becomes 0x10000, while 0x10000 stays as it is.
uint64_t roundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

Placement cachePlacement(const CoreConfig& core, uint64_t address) {
  Placement p;
  p.core_config = core;
  p.flag = 1;  // absolute
  p.index = 6;
  p.address = address;
  return p;
}

CacheDesignation cache(const CoreConfig& core, const char* name, uint8_t type, uint64_t size, uint64_t first,
                       uint64_t stride) {
  CacheDesignation c;
  c.name = name;
  c.cache_type = type;
  c.size = size;
  // Batch k lies at first + k * stride, so with stride 0 both batches would share one address.
  for (uint32_t k = 0; k < 2; ++k) c.batches.push_back({k, {cachePlacement(core, first + k * stride)}});
  return c;
}

}  // namespace

ModelSpec kvCacheModel(uint32_t version, const KvCacheOptions& options) {
  // 64 GiB is 2^36; a size of zero or anything larger throws before anything is built.
  if (options.mainCacheBytes == 0 || options.mainCacheBytes > (uint64_t{1} << 36)) {
    throw std::invalid_argument("kvCacheModel: the first cache takes 1 byte to 64 GiB");
  }
  ModelSpec d = echoModel(version, 3);
  // This is a reference, so every change below lands in d's first bundle.
  BundleSpec& b = d.bundles.at(0);
  const CoreConfig core = b.cores.at(0);

  const uint64_t mainStride = roundUp(options.mainCacheBytes, kStride);
  const uint64_t mainBase = kDdrBase + kCacheStart;
  const uint64_t tailBase = mainBase + 2 * mainStride;
  b.cache_designations = {
      cache(core, "kv_main", 0, options.mainCacheBytes, mainBase, mainStride),
      cache(core, "kv_tail", 2, 1024, tailBase, 0x1000),
  };

  // RMEM word 0 takes the cache size, words 1 to 8 the rearrangement's arguments.
  RmemId cacheSize;
  cacheSize.type = 2;
  cacheSize.id = 0;
  // The sequence's cache_rmem_indexes {0} points at this first entry; the eight argument words of
  // types 3 to 10 get ids 1 to 8.
  b.rmem_ids = {cacheSize};
  for (uint8_t type = 3; type <= 10; ++type) {
    RmemId argument;
    argument.type = type;
    argument.id = type - 2u;
    b.rmem_ids.push_back(argument);
  }
  SequenceLength sequence;
  sequence.type = 1;  // fixed length
  sequence.cached = 1;
  sequence.max_sequence_length = 1;
  sequence.max_cache_size = 128;
  sequence.max_batch_size = 2;
  sequence.inputs = {{0, {}}};
  sequence.cache_rmem_indexes = {0};
  sequence.name = "tokens";
  b.sequence_lengths = {sequence};

  const auto section = [&](uint32_t type, uint64_t address, std::vector<uint8_t> payload) {
    SectionBinarySpec s;
    s.record.type = type;
    s.record.flags_high = 0;
    s.record.placements = {cachePlacement(core, address)};
    // Section placements use index 0 rather than the cache placements' 6.
    s.record.placements[0].index = 0;
    s.payload = std::move(payload);
    s.record.size = s.payload.size();
    return s;
  };
  b.section_binaries.push_back(section(7, kImem, fixturePayload("REARRANGE ", 256)));
  // After the caches, so that the model's area holds them.
  b.section_binaries.push_back(section(8, tailBase + 0x2000, fixturePayload("FIXTURE b0 s2 ", 256)));
  return d;
}

}  // namespace vantorel::zft::writer
