/*
 * Builds a version-7 multi-core ModelSpec on top of the minimal preset by replacing its core list,
 * its input and output placements, its three section binaries and its RMEM id. Each I/O core gets
 * its input and output in its own DDR window. Program cores, which are the per-cluster global
 * cores in Multi mode and the I/O cores themselves otherwise, each get one placement in each of
 * the IMEM, weights and tail sections. The helpers map a CoreId to addresses from the fixed
 * strides, and every placement is absolute.
 */
#include <stdexcept>
#include <utility>
#include <vector>

#include "zft/writer/presets.h"

namespace vantorel::zft::writer {

namespace {

// orvix-rb's memory map: DDR windows of 2 GiB per core, 8 GiB per cluster;
// IMEM at 0x100800000, 16 MiB per core and 256 MiB per cluster.
constexpr uint64_t kDdrBase = 0x800000000, kDdrCoreStride = 0x80000000, kDdrClusterStride = 0x200000000;
constexpr uint64_t kImemBase = 0x100800000, kImemCoreStride = 0x1000000, kImemClusterStride = 0x10000000;
// Offset of a cluster's global-core IMEM above that cluster's IMEM base.
constexpr uint64_t kGlobalImemOffset = 0x8000000;

// Offsets inside a core's DDR window: input at 0, output at 0x1000, weights at 0x2000, tail at
// 0x5000.
constexpr uint64_t kInputOffset = 0, kOutputOffset = 0x1000, kWeightsOffset = 0x2000, kTailOffset = 0x5000;

int clusterIndex(Cluster cluster) { return cluster == Cluster::Cluster1 ? 1 : 0; }

uint64_t ddrOf(CoreId id) {
  // GlobalCore shares the window of core index 0; a core with enum value 2 on Cluster1 gets
  // 0x800000000 + 0x200000000 + 0x80000000 = 0xA80000000.
  const int core = id.core == Core::GlobalCore ? 0 : static_cast<int>(id.core) - 1;
  return kDdrBase + clusterIndex(id.cluster) * kDdrClusterStride + core * kDdrCoreStride;
}

uint64_t imemOf(CoreId id) {
  const uint64_t cluster = kImemBase + clusterIndex(id.cluster) * kImemClusterStride;
  // On Cluster1 the global core's IMEM is 0x100800000 + 0x10000000 + 0x8000000 = 0x118800000.
  if (id.core == Core::GlobalCore) return cluster + kGlobalImemOffset;
  return cluster + (static_cast<int>(id.core) - 1) * kImemCoreStride;
}

CoreConfig coreConfig(CoreId id, CoreMode mode) {
  CoreConfig config;
  config.core_id = id;
  config.core_mode = static_cast<uint32_t>(mode);
  // A global core's config lists only its cluster and no core.
  if (id.core != Core::GlobalCore) config.cores = {static_cast<uint32_t>(id.core)};
  config.clusters = {static_cast<uint32_t>(id.cluster)};
  return config;
}

Placement placementOn(CoreId id, CoreMode mode, uint64_t address) {
  Placement p;
  p.core_config = coreConfig(id, mode);
  p.flag = 1;  // absolute
  p.index = 0;
  p.address = address;
  return p;
}

SectionBinarySpec section(uint32_t type, std::vector<Placement> placements, std::vector<uint8_t> payload) {
  SectionBinarySpec s;
  s.record.type = type;
  s.record.flags_high = 0;
  s.record.placements = std::move(placements);
  s.payload = std::move(payload);
  s.record.size = s.payload.size();
  return s;
}

}  // namespace

ModelSpec multicoreModel(uint32_t version, const MulticoreOptions& options) {
  if (version != 0x70000 && version != 0x70001) {
    throw std::invalid_argument("multicoreModel: versions 0x70000 and 0x70001 only");
  }
  // quendalRb selects target device 4 and otherwise 3, which decides in minimalModel whether a DDR
  // section is added.
  ModelSpec d = minimalModel(version, options.quendalRb ? 4 : 3);
  BundleSpec& b = d.bundles.at(0);
  b.index = options.bundleKind;

  std::vector<Cluster> clusters = {Cluster::Cluster0, Cluster::Cluster1};
  std::vector<Core> locals = {Core::Core0, Core::Core1, Core::Core2, Core::Core3};
  // quendalRb shrinks the layout to a single core on Cluster0, so it yields one I/O core.
  if (options.quendalRb) {
    clusters = {Cluster::Cluster0};
    locals = {Core::Core0};
  }
  const CoreMode mode = options.multi ? CoreMode::Multi : CoreMode::Single;

  std::vector<CoreId> ioCores, programCores;
  b.cores.clear();
  for (const Cluster cluster : clusters) {
    for (const Core core : locals) {
      ioCores.push_back({cluster, core});
      b.cores.push_back(coreConfig({cluster, core}, mode));
    }
    // Multi mode appends one global core per cluster after that cluster's local cores in b.cores.
    if (options.multi) {
      programCores.push_back({cluster, Core::GlobalCore});
      b.cores.push_back(coreConfig({cluster, Core::GlobalCore}, mode));
    }
  }
  // In Single mode every I/O core also carries its own copy of each section.
  if (!options.multi) programCores = ioCores;

  b.inputs[0].placements.clear();
  b.outputs[0].placements.clear();
  for (const CoreId& id : ioCores) {
    b.inputs[0].placements.push_back(placementOn(id, mode, ddrOf(id) + kInputOffset));
    b.outputs[0].placements.push_back(placementOn(id, mode, ddrOf(id) + kOutputOffset));
  }

  std::vector<Placement> imem, weights, tail;
  for (const CoreId& id : programCores) {
    imem.push_back(placementOn(id, mode, imemOf(id)));
    weights.push_back(placementOn(id, mode, ddrOf(id) + kWeightsOffset));
    tail.push_back(placementOn(id, mode, ddrOf(id) + kTailOffset));
  }
  // imemInit switches the IMEM section's type from 0 to 4; the weights (17) and tail (8) types are
  // fixed.
  b.section_binaries = {
      section(options.imemInit ? 4 : 0, imem, fixturePayload("FIXTURE b0 s0 ", 256)),
      section(17, weights, fixturePayload("FIXTURE b0 s1 ", 256)),
      section(8, tail, fixturePayload("FIXTURE b0 s2 ", 256)),
  };

  RmemId slotOffset;
  // startValue picks RMEM slot type 14 over 13; the slot id is always 0.
  slotOffset.type = options.startValue ? 14 : 13;
  slotOffset.id = 0;
  b.rmem_ids = {slotOffset};
  return d;
}

}  // namespace vantorel::zft::writer
