// Expansion of a relocatable model at creation, and expansion followed by
// relocation at launch, against a deep copy of the expanded bundle list: a
// model of 4 bundles with 2,000 private blocks and 20,000 relocation
// addresses, expanded over the 8 regular cores of orvix-rb in Single mode with
// multi-activation, then every block moved as one contiguous allocation would
// place it. The counter "ratio" is the subject's CPU time over the copy's.

#include <benchmark/benchmark.h>

#include "cpu_ratio.h"
#include "hwprof/hardware_description.h"
#include "model/activation_manager.h"
#include "model/relocation/launch_relocation.h"
#include "model/relocation/relocation_internal.h"
#include "zft_records.h"

namespace {

using namespace vantorel;
using namespace vantorel::relocation;
using bench_support::core0Placement;

constexpr int kBundles = 4;
constexpr int kBlocksPerBundle = 500;
constexpr int kAddressesPerBlock = 10;

// Bundle b: input and output in activation blocks of their own, a program in
// its first private block, one record naming all its blocks with ten
// relocation addresses in each private block.
zft::ZFT benchmarkModel() {
  std::vector<zft::Bundle> bundles;
  for (int b = 0; b < kBundles; ++b) {
    const uint64_t area = 0x10000000ull * (b + 1);
    zft::RelocationInfo record;
    record.core_mode = 0;
    record.group = 0;
    const uint64_t input = area, output = area + 0x10000;
    record.blocks.emplace(input, zft::RelocationBlock{input, 0x8000, 1});
    record.blocks.emplace(output, zft::RelocationBlock{output, 0x8000, 2});
    for (int k = 0; k < kBlocksPerBundle; ++k) {
      const uint64_t start = area + 0x100000 + 0x2000ull * k;
      record.blocks.emplace(start, zft::RelocationBlock{start, 0x1800, 0});
      for (int a = 0; a < kAddressesPerBlock; ++a) {
        zft::RelocationAddress words;
        words.refs0 = {static_cast<uint32_t>(k)};
        words.refs1 = {static_cast<uint32_t>(a)};
        record.addresses.emplace(start + 0x100 * a, words);
      }
    }
    record.extra_addresses = {area + 0x100000};
    zft::Bundle bundle;
    zft::CoreConfig core;
    core.core_id = CoreId{Cluster::Cluster0, Core::Core0};
    core.core_mode = 0;
    bundle.setCores({core});
    zft::Input in;
    in.placements = {core0Placement(input)};
    zft::Output out;
    out.placements = {core0Placement(output)};
    bundle.setInputs({in});
    bundle.setOutputs({out});
    zft::SectionBinary program;
    program.type = 16;
    program.size = 0x1000;
    program.placements = {core0Placement(area + 0x100000)};
    bundle.setSectionBinaryList({program});
    bundle.setRelocationInfo({record});
    bundles.push_back(std::move(bundle));
  }
  zft::ZFT model;
  model.setBundles(std::move(bundles));
  return model;
}

// The model expanded over the eight regular cores; none when that fails.
struct ExpansionCase {
  zft::ZFT model = benchmarkModel();
  hwprof::HardwareDescription hardware{"orvix-rb"};
  std::vector<CoreId> targets;
  std::vector<OffsetGroup> groups;

  bool prepare() {
    for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
      for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) targets.push_back({cluster, core});
    }
    ActivationManager manager;
    return manager.buildOffsetGroups(model, groups);
  }
  std::optional<std::vector<zft::Bundle>> expand() const {
    return expandBundles<CoreIdForm>(model, targets, groups, hardware, true, 2, false);
  }
};

void BM_ExpandSingleEightCores(benchmark::State& state) {
  ExpansionCase subject;
  if (!subject.prepare()) {
    state.SkipWithError("offset groups");
    return;
  }
  const std::optional<std::vector<zft::Bundle>> expanded = subject.expand();
  if (!expanded) {
    state.SkipWithError("expansion failed");
    return;
  }
  bench_support::measure(
      state, [&] { benchmark::DoNotOptimize(subject.expand()); },
      [&] {
        std::vector<zft::Bundle> copy = *expanded;
        benchmark::DoNotOptimize(copy);
      });
}
// Several iterations: the first ones also pay for fresh heap pages.
BENCHMARK(BM_ExpandSingleEightCores)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ExpandRelocate(benchmark::State& state) {
  ExpansionCase subject;
  if (!subject.prepare()) {
    state.SkipWithError("offset groups");
    return;
  }
  std::optional<std::vector<zft::Bundle>> expanded = subject.expand();
  if (!expanded) {
    state.SkipWithError("expansion failed");
    return;
  }
  // Every block of the expanded model at 4 KiB-rounded offsets from one base.
  BlockMapping mapping;
  {
    zft::ZFT model;
    model.setBundles(*expanded);
    uint64_t next = 0x1000000000;
    for (const auto& [start, block] : analyzeBlocks(model)) {
      mapping[start] = next;
      next += (block.size + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
    }
  }
  const auto expandAndRelocate = [&] {
    zft::ZFT model;
    model.setBundles(std::move(*subject.expand()));
    std::optional<RelocatedModel> relocated = relocateBundles(model, mapping, subject.hardware);
    benchmark::DoNotOptimize(deriveActivationTables(relocated->tables.ddr));
    benchmark::DoNotOptimize(relocated);
  };
  bench_support::measure(state, expandAndRelocate, [&] {
    std::vector<zft::Bundle> copy = *expanded;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_ExpandRelocate)->Name("expand_relocate")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
