/*
 * Describes a hardware revision: memory region types, clusters that own cores with per-core region
 * addresses, module flag sets, a region formula keyed by term and region type, and many scalar and
 * string parameters. Outside code builds a description only through the constructor by embedded
 * name or through fromBlob, or copies an existing one. The field list VANTOREL_HWPROF_FIELDS is
 * expanded twice, once into public getters and setters and once into private members with
 * defaults, so one added line gives both. Cores keep a raw pointer to their cluster, which the
 * cluster's copy and move members keep current.
 */
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantorel::hwprof {

// Values are explicit and run without gaps from 0 to 33. They serve as the int keys of core region
// maps and of the region formula, and VANTOREL_HWPROF_FORMULA_REGIONS repeats 22 of them as
// literals, so renumbering an entry here also means editing that list. The enum is unscoped, so
// names such as DDR and SRAM sit directly in vantorel::hwprof.
enum MemoryRegionType : int {
  IMEM = 0,
  CLMEM = 1,
  DLMEM = 2,
  ALMEM = 3,
  DAMEM = 4,
  CAMEM = 5,
  AAMEM = 6,
  DDR = 7,
  DDRIMEM = 8,
  DDRCLMEM = 9,
  DDRDLMEM = 10,
  DDRWEIGHT = 11,
  BUFFER = 12,
  BUFFERSE0 = 13,
  BUFFERSE1 = 14,
  BUFFERSE2 = 15,
  BUFFERJOKER = 16,
  WMEM = 17,
  SMEM = 18,
  BRAM = 19,
  SRAMWMEM = 20,
  SRAMACT = 21,
  SRAMWEIGHT = 22,
  GLOBALIMEM = 23,
  StatusRegister = 24,
  ControlRegister = 25,
  SRAM = 26,
  IMEMINIT = 27,
  IMEMINITSTART = 28,
  DDRSRAM = 29,
  RMEM = 30,
  GLOBALRMEM = 31,
  L3SRAM = 32,
  LMEM = 33,
};

// "Error" for a value outside the enumeration.
std::string memoryRegionName(int type);

// Keys of the region formula: address = Base + cluster index * ClusterStride + core index * CoreStride.
enum RegionTerm : int { Base = 0, CoreStride = 1, ClusterStride = 2 };

// Declared ahead because CoreDescription keeps a pointer to its cluster while being stored by
// value inside ClusterDescription.
struct ClusterDescription;

struct CoreDescription {
  int id = 0xffff;
  // The cluster that owns this core; not owned.
  ClusterDescription* cluster = nullptr;
  std::vector<uint64_t> values;
  // Maps region type to address; it is keyed by plain int rather than by MemoryRegionType.
  std::map<int, uint64_t> regions;

  CoreDescription() = default;
  // Binds the back pointer at creation; a default-constructed core has a null cluster and keeps
  // the default id.
  CoreDescription(ClusterDescription* owner, int coreId) : id(coreId), cluster(owner) {}

  // 0 when the core has no such region.
  uint64_t getRegionAddress(int type) const;
  bool setRegionAddress(int type, uint64_t address);
};

// Owns its cores by value in a map keyed by core id. std::map nodes do not move on insert or
// erase, so a core's cluster pointer stays valid while the cluster stays where it is; only copying
// or moving the cluster needs the re-pointing described below.
struct ClusterDescription {
  int id = 0x7fff0000;
  std::map<int, CoreDescription> cores;

  ClusterDescription() = default;
  explicit ClusterDescription(int clusterId) : id(clusterId) {}
  // Copies and moves re-point the cores that belonged to the source at this
  // cluster, so they never refer to a cluster that may be gone.
  ClusterDescription(const ClusterDescription& other);
  // Declared noexcept, so a std::vector of clusters moves them rather than copying them when it
  // grows.
  ClusterDescription(ClusterDescription&& other) noexcept;
  ClusterDescription& operator=(const ClusterDescription& other);
  ClusterDescription& operator=(ClusterDescription&& other) noexcept;
  ~ClusterDescription() = default;

  std::vector<int> getCoreIds() const;
  // 0xfffd is a second id of the global core and is looked up as 0xfffe.
  // Throws std::out_of_range when absent.
  CoreDescription& getCore(int coreId);
  const CoreDescription& getCore(int coreId) const;
  CoreDescription& getOrCreateCore(int coreId);
  // Takes the core by value, so a caller can move an already built core in.
  bool setCore(int coreId, CoreDescription core);

 private:
  void adoptCoresOf(const ClusterDescription* source);
};

// One X-macro line per module flag, 15 in all. Each X(name, Name) becomes both a bool member
// defaulting to false and a set<Name> setter in ModuleDescription, so adding or removing a flag
// only touches this list.
#define VANTOREL_HWPROF_MODULE_FLAGS(X) \
  X(flag0, Flag0)                       \
  X(flag1, Flag1)                       \
  X(flag2, Flag2)                       \
  X(flag3, Flag3)                       \
  X(flag4, Flag4)                       \
  X(flag5, Flag5)                       \
  X(flag6, Flag6)                       \
  X(flag7, Flag7)                       \
  X(flag8, Flag8)                       \
  X(flag9, Flag9)                       \
  X(flag10, Flag10)                     \
  X(flag11, Flag11)                     \
  X(flag12, Flag12)                     \
  X(flag13, Flag13)                     \
  X(flag14, Flag14)

// A module index plus the 15 flags; a default-constructed module has index 0 and every flag false.
struct ModuleDescription {
  uint32_t index = 0;
#define VANTOREL_HWPROF_DECLARE_FLAG(name, Name) bool name = false;
  VANTOREL_HWPROF_MODULE_FLAGS(VANTOREL_HWPROF_DECLARE_FLAG)
#undef VANTOREL_HWPROF_DECLARE_FLAG

  ModuleDescription() = default;
  explicit ModuleDescription(uint32_t moduleIndex) : index(moduleIndex) {}

// Every generated setter, for example setFlag3(true), stores the value and returns true, so its
// result never reports a failure.
#define VANTOREL_HWPROF_FLAG_SETTER(name, Name) \
  bool set##Name(bool value) {                  \
    name = value;                               \
    return true;                                \
  }
  VANTOREL_HWPROF_MODULE_FLAGS(VANTOREL_HWPROF_FLAG_SETTER)
#undef VANTOREL_HWPROF_FLAG_SETTER
};

// These are the defaults of most numeric fields in the list below. A field that nothing has set
// reads back as exactly this value, which can be told apart from a stored 0.
inline constexpr uint32_t kUnset32 = 0xdeadc0deu;
inline constexpr uint64_t kUnset64 = 0xdeadc0dedeadc0deull;

// Every field of a description in declaration order.
// S(type, name, Name, default): a scalar with getter and setter;
// T(name, Name): a string with getter and setter; M(type, name): a map.
// clang-format off
#define VANTOREL_HWPROF_FIELDS(S, T, M)                            \
  S(const uint8_t*, blob, Blob, nullptr)                           \
  S(uint32_t, blobSize, BlobSize, 0)                               \
  S(uint32_t, version, Version, kUnset32)                          \
  T(vendorName, VendorName)                                        \
  T(specName, SpecName)                                            \
  T(hwName, HwName)                                                \
  S(uint32_t, headerValue0, HeaderValue0, kUnset32)                \
  S(uint32_t, deviceId, DeviceId, kUnset32)                        \
  S(bool, headerFlag0, HeaderFlag0, false)                         \
  S(bool, headerFlag1, HeaderFlag1, false)                         \
  S(bool, headerFlag2, HeaderFlag2, false)                         \
  S(uint32_t, headerValue1, HeaderValue1, kUnset32)                \
  S(int, headerMode0, HeaderMode0, INT_MAX)                        \
  S(int, headerMode1, HeaderMode1, INT_MAX)                        \
  M(RegionFormula, regionFormula)                                  \
  M(ClusterMap, clusters)                                          \
  M(ModuleMap, moduleDescriptions)                                 \
  S(uint64_t, systemWord0, SystemWord0, kUnset64)                  \
  S(uint64_t, systemWord1, SystemWord1, kUnset64)                  \
  S(uint64_t, systemWord2, SystemWord2, kUnset64)                  \
  S(uint64_t, systemWord3, SystemWord3, kUnset64)                  \
  S(uint64_t, systemWord4, SystemWord4, kUnset64)                  \
  S(uint32_t, globalWord0, GlobalWord0, kUnset32)                  \
  S(uint32_t, globalWord1, GlobalWord1, kUnset32)                  \
  S(uint32_t, globalWord2, GlobalWord2, kUnset32)                  \
  S(uint32_t, globalWord3, GlobalWord3, kUnset32)                  \
  S(uint32_t, globalWord4, GlobalWord4, kUnset32)                  \
  S(int, globalEnum, GlobalEnum, INT_MAX)                          \
  S(bool, switch0, Switch0, false)                                 \
  S(bool, switch1, Switch1, false)                                 \
  S(bool, switch2, Switch2, false)                                 \
  S(bool, switch3, Switch3, false)                                 \
  S(bool, switch4, Switch4, false)                                 \
  S(bool, switch5, Switch5, false)                                 \
  S(bool, switch6, Switch6, false)                                 \
  S(bool, switch7, Switch7, false)                                 \
  S(bool, switch8, Switch8, false)                                 \
  S(bool, switch9, Switch9, false)                                 \
  S(bool, switch10, Switch10, false)                               \
  S(bool, switch11, Switch11, false)                               \
  S(bool, switch12, Switch12, false)                               \
  S(bool, switch13, Switch13, false)                               \
  S(bool, switch14, Switch14, false)                               \
  S(bool, switch15, Switch15, false)                               \
  S(bool, switch16, Switch16, false)                               \
  S(bool, switch17, Switch17, false)                               \
  S(bool, switch18, Switch18, false)                               \
  S(bool, switch19, Switch19, false)                               \
  S(bool, switch20, Switch20, false)                               \
  S(bool, switch21, Switch21, false)                               \
  S(bool, switch22, Switch22, false)                               \
  S(bool, switch23, Switch23, false)                               \
  S(bool, switch24, Switch24, false)                               \
  S(bool, switch25, Switch25, false)                               \
  S(uint64_t, extraParam0, ExtraParam0, kUnset64)                  \
  S(uint64_t, generalParam1, GeneralParam1, kUnset64)              \
  S(uint64_t, generalParam2, GeneralParam2, kUnset64)              \
  S(uint64_t, generalParam3, GeneralParam3, kUnset64)              \
  S(uint64_t, generalParam4, GeneralParam4, kUnset64)              \
  S(uint64_t, generalParam5, GeneralParam5, kUnset64)              \
  S(uint64_t, generalParam6, GeneralParam6, kUnset64)              \
  S(uint64_t, generalParam7, GeneralParam7, kUnset64)              \
  S(uint64_t, generalParam9, GeneralParam9, kUnset64)              \
  S(uint64_t, generalParam10, GeneralParam10, kUnset64)            \
  S(uint64_t, generalParam11, GeneralParam11, kUnset64)            \
  S(uint64_t, generalParam12, GeneralParam12, kUnset64)            \
  S(uint64_t, generalParam13, GeneralParam13, kUnset64)            \
  S(uint64_t, generalParam14, GeneralParam14, kUnset64)            \
  S(uint64_t, generalParam15, GeneralParam15, kUnset64)            \
  S(uint64_t, generalParam16, GeneralParam16, kUnset64)            \
  S(uint64_t, extraParam1, ExtraParam1, kUnset64)                  \
  S(uint64_t, extraParam2, ExtraParam2, kUnset64)                  \
  S(uint64_t, generalParam19, GeneralParam19, kUnset64)            \
  S(uint64_t, generalParam20, GeneralParam20, kUnset64)            \
  S(uint64_t, generalParam21, GeneralParam21, kUnset64)            \
  S(uint64_t, generalParam22, GeneralParam22, kUnset64)            \
  S(uint64_t, generalParam23, GeneralParam23, kUnset64)            \
  S(uint64_t, generalParam24, GeneralParam24, kUnset64)            \
  S(uint64_t, generalParam25, GeneralParam25, kUnset64)            \
  S(uint64_t, extraParam3, ExtraParam3, kUnset64)                  \
  S(uint64_t, generalParam34, GeneralParam34, kUnset64)            \
  S(uint64_t, generalParam0, GeneralParam0, kUnset64)              \
  S(uint64_t, generalParam35, GeneralParam35, kUnset64)            \
  S(uint64_t, generalParam37, GeneralParam37, kUnset64)            \
  S(uint64_t, generalParam38, GeneralParam38, kUnset64)            \
  S(uint64_t, generalParam39, GeneralParam39, kUnset64)            \
  S(uint64_t, generalParam8, GeneralParam8, kUnset64)              \
  S(uint64_t, generalParam17, GeneralParam17, kUnset64)            \
  S(uint64_t, generalParam18, GeneralParam18, kUnset64)            \
  S(uint64_t, generalParam26, GeneralParam26, kUnset64)            \
  S(uint64_t, generalParam27, GeneralParam27, kUnset64)            \
  S(uint64_t, generalParam28, GeneralParam28, kUnset64)            \
  S(uint64_t, generalParam29, GeneralParam29, kUnset64)            \
  S(uint64_t, generalParam30, GeneralParam30, kUnset64)            \
  S(uint64_t, generalParam31, GeneralParam31, kUnset64)            \
  S(uint64_t, generalParam32, GeneralParam32, kUnset64)            \
  S(uint64_t, generalParam33, GeneralParam33, kUnset64)            \
  S(uint64_t, generalParam36, GeneralParam36, kUnset64)            \
  S(uint64_t, extraParam4, ExtraParam4, kUnset64)                  \
  S(uint64_t, volumeParam0, VolumeParam0, kUnset64)                \
  S(uint64_t, volumeParam1, VolumeParam1, kUnset64)                \
  S(uint64_t, volumeParam2, VolumeParam2, kUnset64)                \
  S(uint64_t, volumeParam3, VolumeParam3, kUnset64)                \
  S(uint64_t, volumeParam4, VolumeParam4, kUnset64)                \
  S(uint64_t, volumeParam5, VolumeParam5, kUnset64)                \
  S(uint64_t, extraParam5, ExtraParam5, kUnset64)                  \
  S(uint64_t, extraParam6, ExtraParam6, kUnset64)                  \
  S(uint64_t, extraParam7, ExtraParam7, kUnset64)                  \
  S(uint64_t, extraParam8, ExtraParam8, kUnset64)                  \
  S(uint64_t, extraParam9, ExtraParam9, kUnset64)                  \
  S(uint64_t, extraParam10, ExtraParam10, kUnset64)                \
  S(uint64_t, extraParam11, ExtraParam11, kUnset64)                \
  S(uint64_t, extraParam12, ExtraParam12, kUnset64)                \
  S(uint64_t, volumeParam7, VolumeParam7, kUnset64)                \
  S(uint64_t, volumeParam6, VolumeParam6, kUnset64)                \
  S(uint64_t, volumeParam8, VolumeParam8, kUnset64)                \
  S(uint64_t, volumeParam9, VolumeParam9, kUnset64)                \
  S(uint32_t, cswValue0, CswValue0, 0)                             \
  S(uint32_t, cswValue1, CswValue1, 0)                             \
  S(uint32_t, cswValue2, CswValue2, 0)                             \
  S(uint32_t, cswValue3, CswValue3, 0)                             \
  S(uint32_t, cswValue4, CswValue4, 0)

// The region types that the region formula covers, with their getter and
// setter names (get<Name>Term, set<Name>Term), in the order the formula's
// default is filled.
#define VANTOREL_HWPROF_FORMULA_REGIONS(R) \
  R(BUFFER, 12)                            \
  R(BUFFERSE0, 13)                         \
  R(BUFFERSE1, 14)                         \
  R(BUFFERSE2, 15)                         \
  R(BUFFERJOKER, 16)                       \
  R(WMEM, 17)                              \
  R(DDR, 7)                                \
  R(IMEM, 0)                               \
  R(DLMEM, 2)                              \
  R(CLMEM, 1)                              \
  R(ALMEM, 3)                              \
  R(DAMEM, 4)                              \
  R(CAMEM, 5)                              \
  R(AAMEM, 6)                              \
  R(SMEM, 18)                              \
  R(SRAMWMEM, 20)                          \
  R(SRAMACT, 21)                           \
  R(SRAMWEIGHT, 22)                        \
  R(StatusRegister, 24)                    \
  R(ControlRegister, 25)                   \
  R(GLOBALIMEM, 23)                        \
  R(SRAM, 26)
// clang-format on

class HardwareDescription {
 public:
  using RegionFormula = std::map<int, std::map<int, uint64_t>>;
  using ClusterMap = std::map<int, ClusterDescription>;
  using ModuleMap = std::map<int, ModuleDescription>;

  // Builds the description of an embedded hardware revision. Throws
  // std::invalid_argument for an unknown name and std::runtime_error when
  // its blob does not parse.
  explicit HardwareDescription(const std::string& hwName);

  // Parses caller-owned bytes as if they were the blob of `name`; `blob`
  // stays null. Same exceptions as the constructor.
  static HardwareDescription fromBlob(const std::string& name, const uint8_t* bytes, uint32_t size);

  std::vector<int> getClusterIds() const;
  // Throws std::out_of_range when absent.
  ClusterDescription& getCluster(int id);
  const ClusterDescription& getCluster(int id) const;
  // A cluster created here keeps the id field 0x7fff0000 until set.
  ClusterDescription& getOrCreateCluster(int id);
  // Direct access to the cluster map lets callers insert or erase clusters without going through
  // getOrCreateCluster. Clusters copied or moved into the map re-point their cores through the
  // cluster's copy and move members.
  ClusterMap& getClusters() { return clusters; }
  const ClusterMap& getClusters() const { return clusters; }
  ModuleMap& getModuleDescriptions() { return moduleDescriptions; }
  const ModuleMap& getModuleDescriptions() const { return moduleDescriptions; }

  // switch16 is one of the 26 generic switches, switch0 to switch25; getSwitch16 returns the same
  // value, and it is false until set.
  bool supportsRmem() const { return switch16; }

  // Throws std::out_of_range when the term or the type is absent.
  uint64_t getRegionValue(int term, int type) const;

// For a line such as S(uint32_t, deviceId, DeviceId, kUnset32), this yields getDeviceId() and
// setDeviceId(uint32_t); the setter checks nothing and always returns true.
#define VANTOREL_HWPROF_SCALAR_ACCESS(type, name, Name, init) \
  type get##Name() const { return name; }                     \
  bool set##Name(type value) {                                \
    name = value;                                             \
    return true;                                              \
  }
// Strings are returned as copies; the setter takes its argument by value and moves it into the
// member.
#define VANTOREL_HWPROF_STRING_ACCESS(name, Name) \
  std::string get##Name() const { return name; }  \
  bool set##Name(std::string value) {             \
    name = std::move(value);                      \
    return true;                                  \
  }
// Map fields get no generated accessors. clusters and moduleDescriptions have the hand-written
// getters above, while the region formula has none, and the term accessors go through
// getRegionValue and setRegionValue instead.
#define VANTOREL_HWPROF_NO_ACCESS(type, name)
  // Expanded in the public section, so every scalar and string field, the blob pointer and
  // blobSize included, has a public getter and setter. setBlob only stores the pointer and takes
  // no ownership of the bytes.
  VANTOREL_HWPROF_FIELDS(VANTOREL_HWPROF_SCALAR_ACCESS, VANTOREL_HWPROF_STRING_ACCESS, VANTOREL_HWPROF_NO_ACCESS)
#undef VANTOREL_HWPROF_SCALAR_ACCESS
#undef VANTOREL_HWPROF_STRING_ACCESS
#undef VANTOREL_HWPROF_NO_ACCESS

#define VANTOREL_HWPROF_TERM_ACCESS(Name, type)                                   \
  uint64_t get##Name##Term(int term) const { return getRegionValue(term, type); } \
  bool set##Name##Term(int term, uint64_t value) { return setRegionValue(term, type, value); }
  VANTOREL_HWPROF_FORMULA_REGIONS(VANTOREL_HWPROF_TERM_ACCESS)
#undef VANTOREL_HWPROF_TERM_ACCESS

 private:
  // Private, so outside code gets a new description only from the named constructor or fromBlob;
  // fromBlob, being a member, may start from this empty state.
  HardwareDescription() = default;

  // Reached through the set<Name>Term accessors generated for the 22 regions of
  // VANTOREL_HWPROF_FORMULA_REGIONS, which pass that list's literal type, so setWMEMTerm(Base, v)
  // calls setRegionValue(Base, 17, v). With Base 0x1000, ClusterStride 0x100 and CoreStride 0x10,
  // the formula places cluster 2, core 3 at 0x1000 + 2*0x100 + 3*0x10 = 0x1230.
  bool setRegionValue(int term, int type, uint64_t value);
  void fillRegionFormulaDefault();
  bool parse();
  // The blob-independent part of parse(), over any bytes.
  bool parseBytes(const uint8_t* bytes, uint32_t size);

// Members are declared in list order with their defaults: blob null, blobSize 0, strings and maps
// empty, and most numbers set to the unset markers. The M entries name RegionFormula, ClusterMap
// and ModuleMap, so those aliases must stay declared before this expansion.
#define VANTOREL_HWPROF_SCALAR_MEMBER(type, name, Name, init) type name = init;
#define VANTOREL_HWPROF_STRING_MEMBER(name, Name) std::string name;
#define VANTOREL_HWPROF_MAP_MEMBER(type, name) type name;
  VANTOREL_HWPROF_FIELDS(VANTOREL_HWPROF_SCALAR_MEMBER, VANTOREL_HWPROF_STRING_MEMBER, VANTOREL_HWPROF_MAP_MEMBER)
#undef VANTOREL_HWPROF_SCALAR_MEMBER
#undef VANTOREL_HWPROF_STRING_MEMBER
#undef VANTOREL_HWPROF_MAP_MEMBER
};

// The names of the embedded descriptions, in registry order.
std::vector<std::string> getHardwareNames();

}  // namespace vantorel::hwprof
