// Writes the writer's presets that launch and run without hardware into a
// folder: the seeds of the launch fuzz target, replayed by its test.
//   launch_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace {

namespace writer = vantorel::zft::writer;

struct Seed {
  std::string name;
  std::function<writer::ModelSpec()> spec;
};

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", word);
  return text;
}

std::vector<Seed> seeds() {
  std::vector<Seed> list;
  // Every format the fixed-address presets have, on orvix-rb.
  for (const uint32_t format : {0x60000u, 0x70000u, 0x70001u}) {
    list.push_back({"echo-" + hex(format), [format] { return writer::echoModel(format); }});
    list.push_back({"variants-" + hex(format), [format] { return writer::variantsModel(format); }});
  }
  list.push_back({"echo-u8-0x70000", [] { return writer::echoUint8Model(0x70000); }});
  for (const uint32_t format : {0x70000u, 0x70001u}) {
    list.push_back({"relocatable-" + hex(format), [format] { return writer::relocatableModel(format); }});
    list.push_back({"multicore-" + hex(format), [format] { return writer::multicoreModel(format); }});
  }
  // The multicore preset's variants.
  const std::pair<const char*, writer::MulticoreOptions> variants[] = {
      {"multi", {.multi = true}},   {"start-value", {.startValue = true}}, {"kind1", {.bundleKind = 1}},
      {"kind5", {.bundleKind = 5}}, {"imem-init", {.imemInit = true}},     {"quendal-rb", {.quendalRb = true}},
  };
  for (const auto& [name, options] : variants) {
    list.push_back({std::string("multicore-") + name + "-0x70000",
                    [options = options] { return writer::multicoreModel(0x70000, options); }});
  }
  // Variants with host layers, KV caches and a GC executor, in the formats
  // the README writes them.
  list.push_back({"cpu-offload-0x70000", [] { return writer::cpuOffloadModel(0x70000); }});
  list.push_back({"cpu-alias-0x70000", [] { return writer::cpuAliasModel(0x70000); }});
  list.push_back({"cpu-nn-0x70000", [] { return writer::cpuNnModel(0x70000); }});
  list.push_back({"kvcache-0x70000", [] { return writer::kvCacheModel(0x70000); }});
  // The gc sample over one cluster and over both: the fuzz target sends the
  // first layer by layer and the second through the GC executor.
  list.push_back({"gc-0x70001", [] { return writer::gcModel(0x70001); }});
  list.push_back({"gc-clusters2-0x70001", [] { return writer::gcModel(0x70001, {.clusters = 2}); }});
  // The other device kinds, which launch on the simulated device: quendal-ra,
  // quendal-rb and quendal-rb-usb.
  for (const uint32_t target : {2u, 4u, 7u}) {
    list.push_back(
        {"echo-0x70000-target" + std::to_string(target), [target] { return writer::echoModel(0x70000, target); }});
    list.push_back({"relocatable-0x70000-target" + std::to_string(target),
                    [target] { return writer::relocatableModel(0x70000, target); }});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launch_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const Seed& seed : seeds()) {
    const writer::FileImage image = writer::ModelWriter().write(seed.spec());
    std::ofstream file(dir / (seed.name + ".zft"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "launch_seeds: cannot write %s\n", (dir / (seed.name + ".zft")).c_str());
      return 1;
    }
  }
  return 0;
}
