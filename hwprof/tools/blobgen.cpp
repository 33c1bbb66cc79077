// hwprof_blobgen: writes the embedded hardware descriptions as C++ byte
// arrays. Its tables are the source of truth for the six descriptions.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blob_writer.h"

namespace {

using vantorel::hwprof::tools::TaggedContent;
using vantorel::hwprof::tools::writeTagged;

struct Hardware {
  const char* name;
  uint32_t version;
  uint32_t expectedSize;  // the registry's size for this name
  const char* spec;
  uint32_t headerValue0;
  uint32_t deviceId;
  uint8_t headerMode0;
  bool headerFlag1;
  int clusters;
  int regularCores;
  bool globalCore;
  std::vector<uint32_t> globals;
};

const Hardware kHardware[] = {
    {"orvix-rb", 4, 1649, "orvix2-v4", 5, 3, 3, true, 2, 4, true, {4, 0}},
    {"orvix-rc", 5, 1917, "orvix3-v5", 9, 6, 3, true, 2, 4, true, {4, 0, 2, 1}},
    {"quendal-ra", 4, 912, "quendal-v4", 4, 2, 4, false, 1, 1, true, {1, 0}},
    {"quendal-rb", 4, 821, "quendal2-v4", 7, 4, 3, false, 1, 1, false, {1, 0}},
    {"quendal-rb-usb", 5, 881, "quendal2-usb-v5", 6, 7, 3, false, 1, 1, false, {1, 0, 1, 0}},
    {"quendal-rc", 5, 873, "quendal3-v5", 8, 5, 3, false, 1, 1, false, {1, 0, 1, 0}},
};

const std::vector<std::vector<uint8_t>> kSwitches = {
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1},
};

// Module flags, one string of fifteen digits per module, in three columns.
const char* const kModulesCommon[9] = {
    "000000000000000", "111011111101111", "111011001100000", "100000001100000", "110000101100000",
    "100000001100000", "100000001100000", "100000001100000", "100000000000000",
};
const char* const kModulesRev3[9] = {
    "000000000000000", "111011111101111", "111011001100000", "100000001100000", "110000101100000",
    "100000001100000", "100000001100000", "000000001100000", "100000000000000",
};
const char* const kModulesQuendalRa[9] = {
    "000000000000000", "111010100000000", "111010000000000", "100000000000000", "110000100000000",
    "100000000000000", "100000000000000", "000000000000000", "000000000000000",
};
const char* const* const kModules[] = {kModulesCommon, kModulesRev3,   kModulesQuendalRa,
                                       kModulesCommon, kModulesCommon, kModulesRev3};

const std::vector<std::vector<uint64_t>> kVolume = {
    {256, 256, 256, 128, 128, 128, 16, 4096},           {256, 256, 128, 128, 128, 128, 16, 4096, 1024, 16},
    {256, 256, 256, 128, 128, 128, 16, 1536},           {256, 256, 128, 128, 128, 128, 16, 1024},
    {256, 256, 128, 128, 128, 128, 16, 1024, 1024, 16}, {256, 256, 128, 128, 128, 128, 16, 1024, 1024, 16},
};

const uint32_t kCsw[][5] = {
    {3, 0, 0, 1, 1024}, {3, 0, 0, 1, 1}, {3, 3, 0, 1, 1}, {51, 3, 0, 15, 1}, {51, 3, 0, 15, 1}, {3, 0, 0, 1, 1},
};

// General parameters 0 to 39; 0, 30 and 31 depend on the hardware.
const uint64_t kGeneral[40] = {
    0, 1, 1, 2, 3, 3,   4, 2, 1,  64, 64, 3,  0x100000,           26, 11, 0,  0,  2,  128,     4, 4,
    4, 2, 4, 8, 2, 384, 4, 5, 11, 0,  0,  16, 0xfffffffffffffffe, 3,  64, 12, 46, 26, 0x10000,
};

constexpr uint64_t kAllOnes = 0xffffffffffffffffull;

// Region addresses of one core record, in record order: 12, 17, 26, 7, 0, 2,
// 1, 30, 24, 25, 23 and, in format 5, 31, 32, 33.
std::vector<uint64_t> regularCore(const Hardware& hw, int c, int k) {
  const bool rev3Orvix = std::string(hw.name) == "orvix-rc";
  const uint64_t step = 0x1000000ull * (k - 1) + 0x10000000ull * c;
  const uint64_t globalImem =
      (std::string(hw.name) == "quendal-ra" ? 0x108000000ull : 0x108800000ull) + 0x10000000ull * c;
  std::vector<uint64_t> a = {
      0x100000000ull + step,
      0x100b00000ull + step,
      0x109000000ull + 0x400000ull * (k - 1) + 0x10000000ull * c,
      0x800000000ull + 0x80000000ull * (k - 1) + 0x200000000ull * c,
      0x100800000ull + step,
      0x100a00000ull + step,
      0x100900000ull + step,
      0x100c00000ull + step,
      0x10300000ull + 0x100ull * (k - 1) + 0x1000ull * c,
      0x10300008ull + 0x100ull * (k - 1) + 0x1000ull * c,
      globalImem,
  };
  if (hw.version == 5) {
    a.push_back(0x108c00000ull + 0x10000000ull * c);
    a.push_back(rev3Orvix ? 0x10f000000ull : kAllOnes);
    a.push_back(rev3Orvix ? 0x100d00000ull + step : kAllOnes);
  }
  return a;
}

std::vector<uint64_t> globalCore(const Hardware& hw, int c) {
  const bool orvix = std::string(hw.name).rfind("orvix", 0) == 0;
  std::vector<uint64_t> a = regularCore(hw, c, 1);
  a[4] = a[10];  // IMEM is the cluster's GLOBALIMEM
  if (orvix) a[7] += 0x8000000ull;
  a[8] = 0x10300800ull + 0x1000ull * c;
  a[9] = a[8] + 8;
  return a;
}

TaggedContent describe(size_t row) {
  const Hardware& hw = kHardware[row];
  const bool orvix = std::string(hw.name).rfind("orvix", 0) == 0;
  const bool firstRevision = std::string(hw.name) == "orvix-rb" || std::string(hw.name) == "quendal-ra";
  TaggedContent c;
  c.version = hw.version;
  c.names = {"vantorel", hw.spec, hw.name};
  c.header = {hw.headerValue0, hw.deviceId, hw.headerMode0, 1, 25, 3, static_cast<uint8_t>(hw.headerFlag1 ? 1 : 0), 1};
  for (int cl = 0; cl < hw.clusters; ++cl) {
    std::vector<TaggedContent::CoreRecord> cores;
    for (int k = 1; k <= hw.regularCores; ++k) cores.push_back({0, regularCore(hw, cl, k)});
    if (hw.globalCore) cores.push_back({2, globalCore(hw, cl)});
    c.clusters.push_back(cores);
  }
  c.systemWords = {0xdeadffff, 0xc0debeef};
  c.globals = hw.globals;
  c.switches = kSwitches[row];
  for (uint32_t m = 0; m < 9; ++m) {
    TaggedContent::Module module;
    module.index = m;
    for (int f = 0; f < 15; ++f) module.flags[f] = kModules[row][m][f] == '1' ? 1 : 0;
    c.modules.push_back(module);
  }
  for (int i = 0; i < 40; ++i) c.general[i] = kGeneral[i];
  c.general[0] = orvix ? 4 : 1;
  c.general[30] = firstRevision ? 5 : 6;
  c.general[31] = firstRevision ? 5 : 4;
  c.volume = kVolume[row];
  for (int i = 0; i < 5; ++i) c.csw[i] = kCsw[row][i];
  return c;
}

std::string identifier(const char* name) {
  std::string id = "kBlob_";
  for (const char* p = name; *p != '\0'; ++p) id += *p == '-' ? '_' : *p;
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hwprof_blobgen <output.inc>\n");
    return 2;
  }
  std::ostringstream out;
  out << "// Generated by hwprof_blobgen. Do not edit: the file is rewritten at every build.\n"
         "// The embedded hardware descriptions, one byte array per hardware name.\n"
         "#include <cstdint>\n\n";
  for (size_t row = 0; row < sizeof(kHardware) / sizeof(kHardware[0]); ++row) {
    const std::vector<uint8_t> bytes = writeTagged(describe(row)).bytes;
    if (bytes.size() != kHardware[row].expectedSize) {
      std::fprintf(stderr, "hwprof_blobgen: description '%s' has %zu bytes, the registry says %u\n",
                   kHardware[row].name, bytes.size(), kHardware[row].expectedSize);
      return 1;
    }
    out << "constexpr uint8_t " << identifier(kHardware[row].name) << "[" << bytes.size() << "] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
      out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ",";
    }
    out << "\n};\n\n";
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "hwprof_blobgen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
