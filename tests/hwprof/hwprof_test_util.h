/*
 * Helpers shared by the hwprof tests. They turn an embedded or hand-built blob into a
 * HardwareDescription, read numbered getters through tables of plain function pointers, and render
 * a module's flags as a digit string. They also compare two descriptions field by field, including
 * clusters, cores, regions and modules. The field, flag and formula lists come from the
 * VANTOREL_HWPROF_FIELDS, VANTOREL_HWPROF_MODULE_FLAGS and VANTOREL_HWPROF_FORMULA_REGIONS macros,
 * so the helpers cover whatever those macros expand to. parseBytes always passes the name "test",
 * which is why parse errors in the tests quote 'test'.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hwprof/hardware_description.h"
#include "hwprof/registry.h"

namespace hwprof_test {

using vantorel::hwprof::HardwareDescription;

// An unknown name gives an empty vector rather than an exception. A caller that reads bytes[0]
// needs a registered name.
inline std::vector<uint8_t> embeddedBytes(const std::string& name) {
  const auto [blob, size] = vantorel::hwprof::findEmbeddedBlob(name);
  return blob == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(blob, blob + size);
}

// length may be smaller than bytes.size() to parse only a prefix. It is narrowed to uint32_t.
inline HardwareDescription parseBytes(const std::vector<uint8_t>& bytes, size_t length) {
  return HardwareDescription::fromBlob("test", bytes.data(), static_cast<uint32_t>(length));
}

// Parses the whole vector.
inline HardwareDescription parseBytes(const std::vector<uint8_t>& bytes) { return parseBytes(bytes, bytes.size()); }

// Plain function pointers rather than pointers to members: sanitizers check
// indexing into tables of them reliably.
using U64Getter = uint64_t (*)(const HardwareDescription&);
// Expands to a captureless lambda, which converts to U64Getter and widens the getter's result to
// uint64_t.
#define HWPROF_TEST_GETTER(Name) [](const HardwareDescription& d) -> uint64_t { return d.get##Name(); }

// generalParam0 to generalParam39 by number.
inline const U64Getter kGeneralGetters[40] = {
    HWPROF_TEST_GETTER(GeneralParam0),  HWPROF_TEST_GETTER(GeneralParam1),  HWPROF_TEST_GETTER(GeneralParam2),
    HWPROF_TEST_GETTER(GeneralParam3),  HWPROF_TEST_GETTER(GeneralParam4),  HWPROF_TEST_GETTER(GeneralParam5),
    HWPROF_TEST_GETTER(GeneralParam6),  HWPROF_TEST_GETTER(GeneralParam7),  HWPROF_TEST_GETTER(GeneralParam8),
    HWPROF_TEST_GETTER(GeneralParam9),  HWPROF_TEST_GETTER(GeneralParam10), HWPROF_TEST_GETTER(GeneralParam11),
    HWPROF_TEST_GETTER(GeneralParam12), HWPROF_TEST_GETTER(GeneralParam13), HWPROF_TEST_GETTER(GeneralParam14),
    HWPROF_TEST_GETTER(GeneralParam15), HWPROF_TEST_GETTER(GeneralParam16), HWPROF_TEST_GETTER(GeneralParam17),
    HWPROF_TEST_GETTER(GeneralParam18), HWPROF_TEST_GETTER(GeneralParam19), HWPROF_TEST_GETTER(GeneralParam20),
    HWPROF_TEST_GETTER(GeneralParam21), HWPROF_TEST_GETTER(GeneralParam22), HWPROF_TEST_GETTER(GeneralParam23),
    HWPROF_TEST_GETTER(GeneralParam24), HWPROF_TEST_GETTER(GeneralParam25), HWPROF_TEST_GETTER(GeneralParam26),
    HWPROF_TEST_GETTER(GeneralParam27), HWPROF_TEST_GETTER(GeneralParam28), HWPROF_TEST_GETTER(GeneralParam29),
    HWPROF_TEST_GETTER(GeneralParam30), HWPROF_TEST_GETTER(GeneralParam31), HWPROF_TEST_GETTER(GeneralParam32),
    HWPROF_TEST_GETTER(GeneralParam33), HWPROF_TEST_GETTER(GeneralParam34), HWPROF_TEST_GETTER(GeneralParam35),
    HWPROF_TEST_GETTER(GeneralParam36), HWPROF_TEST_GETTER(GeneralParam37), HWPROF_TEST_GETTER(GeneralParam38),
    HWPROF_TEST_GETTER(GeneralParam39),
};

// Entry n calls getVolumeParamn, for n from 0 to 9.
inline const U64Getter kVolumeGetters[10] = {
    HWPROF_TEST_GETTER(VolumeParam0), HWPROF_TEST_GETTER(VolumeParam1), HWPROF_TEST_GETTER(VolumeParam2),
    HWPROF_TEST_GETTER(VolumeParam3), HWPROF_TEST_GETTER(VolumeParam4), HWPROF_TEST_GETTER(VolumeParam5),
    HWPROF_TEST_GETTER(VolumeParam6), HWPROF_TEST_GETTER(VolumeParam7), HWPROF_TEST_GETTER(VolumeParam8),
    HWPROF_TEST_GETTER(VolumeParam9),
};

// switch0 to switch25 by number.
inline std::vector<bool> switchesOf(const HardwareDescription& d) {
  // Element k is switch k, so tests can index the result by switch number.
  return {d.getSwitch0(),  d.getSwitch1(),  d.getSwitch2(),  d.getSwitch3(),  d.getSwitch4(),  d.getSwitch5(),
          d.getSwitch6(),  d.getSwitch7(),  d.getSwitch8(),  d.getSwitch9(),  d.getSwitch10(), d.getSwitch11(),
          d.getSwitch12(), d.getSwitch13(), d.getSwitch14(), d.getSwitch15(), d.getSwitch16(), d.getSwitch17(),
          d.getSwitch18(), d.getSwitch19(), d.getSwitch20(), d.getSwitch21(), d.getSwitch22(), d.getSwitch23(),
          d.getSwitch24(), d.getSwitch25()};
}

// Builds one '0' or '1' per flag, in the order the flag macro lists them. For example, only flag 3
// set gives "000100000000000".
inline std::string moduleFlags(const vantorel::hwprof::ModuleDescription& m) {
  std::string digits;
#define HWPROF_TEST_FLAG_DIGIT(name, Name) digits += m.name ? '1' : '0';
  VANTOREL_HWPROF_MODULE_FLAGS(HWPROF_TEST_FLAG_DIGIT)
#undef HWPROF_TEST_FLAG_DIGIT
  return digits;
}

// Every field except where the blob came from, every cluster, core, region
// and module, and the whole region formula.
inline void expectSameContents(const HardwareDescription& a, const HardwareDescription& b) {
// The field name is compared as a string at run time. The skipped fields still expand, but their
// comparison is never reached.
#define HWPROF_TEST_SAME_SCALAR(type, name, Name, init)                   \
  if (std::string(#name) != "blob" && std::string(#name) != "blobSize") { \
    EXPECT_EQ(a.get##Name(), b.get##Name()) << #name;                     \
  }
#define HWPROF_TEST_SAME_STRING(name, Name) EXPECT_EQ(a.get##Name(), b.get##Name()) << #name;
// Field kinds handled by this macro expand to nothing and are not compared.
#define HWPROF_TEST_SKIP(type, name)
  VANTOREL_HWPROF_FIELDS(HWPROF_TEST_SAME_SCALAR, HWPROF_TEST_SAME_STRING, HWPROF_TEST_SKIP)
#undef HWPROF_TEST_SAME_SCALAR
#undef HWPROF_TEST_SAME_STRING
#undef HWPROF_TEST_SKIP
  for (int term = 0; term < 3; ++term) {
// Terms 0 to 2 are compared for every formula region. names_test expects term 3 to throw
// out_of_range.
#define HWPROF_TEST_SAME_TERM(Name, type) EXPECT_EQ(a.get##Name##Term(term), b.get##Name##Term(term)) << #Name;
    VANTOREL_HWPROF_FORMULA_REGIONS(HWPROF_TEST_SAME_TERM)
#undef HWPROF_TEST_SAME_TERM
  }
  // ASSERT stops the helper when the id lists differ, so the getCluster and getCore calls on b
  // below only use keys b has.
  ASSERT_EQ(a.getClusterIds(), b.getClusterIds());
  for (const int clusterId : a.getClusterIds()) {
    const auto& ca = a.getCluster(clusterId);
    const auto& cb = b.getCluster(clusterId);
    EXPECT_EQ(ca.id, cb.id);
    ASSERT_EQ(ca.getCoreIds(), cb.getCoreIds());
    for (const int coreId : ca.getCoreIds()) {
      EXPECT_EQ(ca.getCore(coreId).id, cb.getCore(coreId).id);
      EXPECT_EQ(ca.getCore(coreId).regions, cb.getCore(coreId).regions) << clusterId << "/" << coreId;
    }
  }
  ASSERT_EQ(a.getModuleDescriptions().size(), b.getModuleDescriptions().size());
  // at() throws if b has no module at an index that a has.
  for (const auto& [index, module] : a.getModuleDescriptions()) {
    EXPECT_EQ(module.index, b.getModuleDescriptions().at(index).index);
    EXPECT_EQ(moduleFlags(module), moduleFlags(b.getModuleDescriptions().at(index)));
  }
}

}  // namespace hwprof_test
