/*
 * Implements the hardware description's lookups and its construction from a blob. The constructor
 * and fromBlob both fill the formula defaults, then call parseBytes, which reads the version word
 * and hands the whole blob to the parser for that format. An unknown name or a failed parse
 * becomes an exception. Clusters hold their cores in maps keyed by id, and each core keeps a
 * pointer back to its cluster; the copy and move members of ClusterDescription repoint that
 * pointer so the link survives copies and moves. Keyed lookups throw std::out_of_range, while core
 * region addresses fall back to 0.
 */
#include "hwprof/hardware_description.h"

#include <memory>
#include <stdexcept>

#include "hwprof/blob_reader.h"
#include "hwprof/parser.h"
#include "hwprof/registry.h"

namespace vantorel::hwprof {
namespace {

// The text users of these lookups have always seen for an absent key.
constexpr const char* kAbsentKey = "invalid map<K, T> key";

constexpr int kGlobalCore = 0xfffe;
constexpr int kGlobalCoreAlias = 0xfffd;

// Only this one id is rewritten, so getCore and getOrCreateCore treat 0xfffd and 0xfffe as the
// same core; setCore stores its key as given.
int foldCoreId(int id) { return id == kGlobalCoreAlias ? kGlobalCore : id; }

}  // namespace

std::string memoryRegionName(int type) {
  static const char* const kNames[] = {
      "IMEM",
      "CLMEM",
      "DLMEM",
      "ALMEM",
      "DAMEM",
      "CAMEM",
      "AAMEM",
      "DDR",
      "DDRIMEM",
      "DDRCLMEM",
      "DDRDLMEM",
      "DDRWEIGHT",
      "BUFFER",
      "BUFFERSE0",
      "BUFFERSE1",
      "BUFFERSE2",
      "BUFFERJOKER",
      "WMEM",
      "SMEM",
      "BRAM",
      "SRAMWMEM",
      "SRAMACT",
      "SRAMWEIGHT",
      "GLOBALIMEM",
      "Status Register",
      "Control Register",
      "SRAM",
      "IMEMINIT",
      "IMEMINITSTART",
      "DDRSRAM",
      "RMEM",
      "GLOBALRMEM",
      "L3SRAM",
      "LMEM",
  };
  // Indexes the fixed table, so type 7 gives "DDR"; a negative type or any type from 34 upward
  // gives "Error".
  if (type < 0 || type >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "Error";
  return kNames[type];
}

uint64_t CoreDescription::getRegionAddress(int type) const {
  const auto it = regions.find(type);
  // An absent region reads as address 0 and throws nothing, unlike the description's formula
  // lookups.
  return it == regions.end() ? 0 : it->second;
}

bool CoreDescription::setRegionAddress(int type, uint64_t address) {
  regions[type] = address;
  return true;
}

// The copied cores still point at other until adoptCoresOf moves those links to this copy.
ClusterDescription::ClusterDescription(const ClusterDescription& other) : id(other.id), cores(other.cores) {
  adoptCoresOf(&other);
}

// The moved map leaves the cores pointing at other, so they are repointed the same way as in a
// copy.
ClusterDescription::ClusterDescription(ClusterDescription&& other) noexcept
    : id(other.id), cores(std::move(other.cores)) {
  adoptCoresOf(&other);
}

ClusterDescription& ClusterDescription::operator=(const ClusterDescription& other) {
  if (this != &other) {
    id = other.id;
    cores = other.cores;
    adoptCoresOf(&other);
  }
  return *this;
}

ClusterDescription& ClusterDescription::operator=(ClusterDescription&& other) noexcept {
  if (this != &other) {
    id = other.id;
    cores = std::move(other.cores);
    adoptCoresOf(&other);
  }
  return *this;
}

// Only cores whose back pointer equals source are changed; a core that points at some other
// cluster keeps that link.
void ClusterDescription::adoptCoresOf(const ClusterDescription* source) {
  for (auto& entry : cores) {
    if (entry.second.cluster == source) entry.second.cluster = this;
  }
}

std::vector<int> ClusterDescription::getCoreIds() const {
  std::vector<int> ids;
  ids.reserve(cores.size());
  for (const auto& entry : cores) ids.push_back(entry.first);
  return ids;
}

CoreDescription& ClusterDescription::getCore(int coreId) {
  const auto it = cores.find(foldCoreId(coreId));
  if (it == cores.end()) throw std::out_of_range(kAbsentKey);
  return it->second;
}

const CoreDescription& ClusterDescription::getCore(int coreId) const {
  // Reuses the throwing lookup of the non-const overload; nothing is modified through the cast.
  return const_cast<ClusterDescription*>(this)->getCore(coreId);
}

// operator[] default-constructs a core under the folded key when none exists.
CoreDescription& ClusterDescription::getOrCreateCore(int coreId) { return cores[foldCoreId(coreId)]; }

bool ClusterDescription::setCore(int coreId, CoreDescription core) {
  // Replaces any core already stored under coreId, so a re-added core loses the regions it had.
  cores.insert_or_assign(coreId, std::move(core));
  return true;
}

HardwareDescription::HardwareDescription(const std::string& hwName) {
  // blob keeps the returned pointer, so parse can read the same bytes again later.
  const auto [bytes, size] = findEmbeddedBlob(hwName);
  if (bytes == nullptr) {
    std::string available;
    // The error message lists every embedded name, separated by commas.
    for (const std::string& name : listEmbeddedNames()) {
      if (!available.empty()) available += ", ";
      available += name;
    }
    throw std::invalid_argument("hwprof: unknown hw name '" + hwName + "' \xE2\x80\x94 available: [" + available + "]");
  }
  blob = bytes;
  blobSize = size;
  // The defaults must be in place before parsing, because applySystemBlock reads all three terms
  // of each type it applies through getRegionValue, which throws on a missing entry.
  fillRegionFormulaDefault();
  if (!parse()) throw std::runtime_error("hwprof: failed to parse blob for hw '" + hwName + "'");
}

// The bytes are parsed immediately and are not stored in the returned description.
HardwareDescription HardwareDescription::fromBlob(const std::string& name, const uint8_t* bytes, uint32_t size) {
  HardwareDescription description;
  description.fillRegionFormulaDefault();
  if (!description.parseBytes(bytes, size)) {
    throw std::runtime_error("hwprof: failed to parse blob for hw '" + name + "'");
  }
  return description;
}

void HardwareDescription::fillRegionFormulaDefault() {
  // Each of the three terms gets kUnset64 for every type in the VANTOREL_HWPROF_FORMULA_REGIONS
  // list, overwriting any existing value.
  for (const int term : {Base, CoreStride, ClusterStride}) {
#define VANTOREL_HWPROF_DEFAULT_TERM(Name, type) setRegionValue(term, type, kUnset64);
    VANTOREL_HWPROF_FORMULA_REGIONS(VANTOREL_HWPROF_DEFAULT_TERM)
#undef VANTOREL_HWPROF_DEFAULT_TERM
  }
}

bool HardwareDescription::parse() { return parseBytes(blob, blobSize); }

bool HardwareDescription::parseBytes(const uint8_t* bytes, uint32_t size) {
  BlobReader reader(bytes, size);
  reader.setSection("version word");
  uint32_t formatVersion = 0;
  // A null blob fails before any read. version is stored even when the switch below rejects the
  // format.
  if (bytes == nullptr || !reader.u32(formatVersion)) return false;
  version = formatVersion;

  // A fresh parser is made on each call, so ParserV1's record map never carries over from an
  // earlier parse. Each parser receives the whole blob, version word included.
  std::unique_ptr<Parser> parser;
  switch (formatVersion) {
    case 1:
      parser = std::make_unique<ParserV1>();
      break;
    case 2:
      parser = std::make_unique<ParserV2>();
      break;
    case 3:
      parser = std::make_unique<ParserV3>();
      break;
    case 4:
      parser = std::make_unique<ParserV4>();
      break;
    case 5:
      parser = std::make_unique<ParserV5>();
      break;
    default:
      return false;
  }
  return parser->populate(*this, bytes, size);
}

std::vector<int> HardwareDescription::getClusterIds() const {
  std::vector<int> ids;
  ids.reserve(clusters.size());
  for (const auto& entry : clusters) ids.push_back(entry.first);
  return ids;
}

ClusterDescription& HardwareDescription::getCluster(int id) {
  const auto it = clusters.find(id);
  if (it == clusters.end()) throw std::out_of_range(kAbsentKey);
  return it->second;
}

const ClusterDescription& HardwareDescription::getCluster(int id) const {
  return const_cast<HardwareDescription*>(this)->getCluster(id);
}

ClusterDescription& HardwareDescription::getOrCreateCluster(int id) { return clusters[id]; }

// Both the term and the type must exist, or std::out_of_range is thrown; fillRegionFormulaDefault
// is what makes the formula types present.
uint64_t HardwareDescription::getRegionValue(int term, int type) const {
  const auto byTerm = regionFormula.find(term);
  if (byTerm == regionFormula.end()) throw std::out_of_range(kAbsentKey);
  const auto byType = byTerm->second.find(type);
  if (byType == byTerm->second.end()) throw std::out_of_range(kAbsentKey);
  return byType->second;
}

bool HardwareDescription::setRegionValue(int term, int type, uint64_t value) {
  // The term's map and the type entry are created on first use.
  regionFormula[term][type] = value;
  return true;
}

std::vector<std::string> getHardwareNames() { return listEmbeddedNames(); }

}  // namespace vantorel::hwprof
