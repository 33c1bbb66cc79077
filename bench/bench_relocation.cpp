// Expansion of a relocatable model at creation against a deep copy of the
// bundle list it produces: a model of 4 bundles with 2,000 private blocks and
// 20,000 relocation addresses, expanded over the 8 regular cores of orvix-rb
// in Single mode with multi-activation. The counter "ratio" is expansion's
// CPU time over the copy's.

#include <benchmark/benchmark.h>

#include "cpu_ratio.h"
#include "hwprof/hardware_description.h"
#include "model/activation_manager.h"
#include "model/relocation/relocation_internal.h"

namespace {

using namespace vantorel;
using namespace vantorel::relocation;

constexpr int kBundles = 4;
constexpr int kBlocksPerBundle = 500;
constexpr int kAddressesPerBlock = 10;

zft::Placement placement(uint64_t address) {
  zft::Placement p;
  p.core_config.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  p.core_config.core_mode = 0;
  p.address = address;
  p.flag = 1;
  return p;
}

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
    in.placements = {placement(input)};
    zft::Output out;
    out.placements = {placement(output)};
    bundle.setInputs({in});
    bundle.setOutputs({out});
    zft::SectionBinary program;
    program.type = 16;
    program.size = 0x1000;
    program.placements = {placement(area + 0x100000)};
    bundle.setSectionBinaryList({program});
    bundle.setRelocationInfo({record});
    bundles.push_back(std::move(bundle));
  }
  zft::ZFT model;
  model.setBundles(std::move(bundles));
  return model;
}

void BM_ExpandSingleEightCores(benchmark::State& state) {
  const zft::ZFT model = benchmarkModel();
  const hwprof::HardwareDescription hardware("orvix-rb");
  std::vector<CoreId> targets;
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) targets.push_back({cluster, core});
  }
  ActivationManager manager;
  std::vector<OffsetGroup> groups;
  if (!manager.buildOffsetGroups(model, groups)) {
    state.SkipWithError("offset groups");
    return;
  }
  const auto expand = [&] {
    return expandBundles<CoreIdForm>(model, targets, groups, hardware, true, 2, false);
  };
  const std::optional<std::vector<zft::Bundle>> expanded = expand();
  if (!expanded) {
    state.SkipWithError("expansion failed");
    return;
  }
  bench_support::measure(
      state, [&] { benchmark::DoNotOptimize(expand()); },
      [&] {
        std::vector<zft::Bundle> copy = *expanded;
        benchmark::DoNotOptimize(copy);
      });
}
// Several iterations: the first ones also pay for fresh heap pages.
BENCHMARK(BM_ExpandSingleEightCores)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
