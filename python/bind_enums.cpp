// The seven public enumerations: strict (no arithmetic, no conversion to
// int), members reached only through their class, no docstrings.

#include <utility>

#include "bindings.h"
#include "nqruntime/types.h"

namespace vantorel::python {

namespace {

// Registers one enumeration on `m` under `name` and adds its members in the order given. The class
// stays in the module after `e` goes out of scope, because the py::enum_ constructor has already
// attached it there.
template <typename E>
void registerEnum(py::module_& m, const char* name, std::initializer_list<std::pair<const char*, E>> members) {
  // Built without py::arithmetic(), so the class gets no arithmetic operators.
  py::enum_<E> e(m, name);
  // export_values() is never called, so a name such as Cluster0 exists only as an attribute of its
  // class, not of the module.
  for (const auto& [member, value] : members) e.value(member, value);
}

}  // namespace

// Error is an ordinary member here, so Python code can pass Cluster.Error like any other value.
void registerCluster(py::module_& m) {
  registerEnum<Cluster>(m, "Cluster",
                        {{"Cluster0", Cluster::Cluster0}, {"Cluster1", Cluster::Cluster1}, {"Error", Cluster::Error}});
}

void registerCore(py::module_& m) {
  registerEnum<Core>(m, "Core",
                     {{"Core0", Core::Core0},
                      {"Core1", Core::Core1},
                      {"Core2", Core::Core2},
                      {"Core3", Core::Core3},
                      {"All", Core::All},
                      {"GlobalCore", Core::GlobalCore},
                      {"Error", Core::Error}});
}

// This enumeration has just two members and, like LogLevel, no Error member. Five of the seven
// enumerations here do have one.
void registerCoreAllocationPolicy(py::module_& m) {
  registerEnum<CoreAllocationPolicy>(m, "CoreAllocationPolicy",
                                     {{"Auto", CoreAllocationPolicy::Auto}, {"Manual", CoreAllocationPolicy::Manual}});
}

void registerCoreMode(py::module_& m) {
  registerEnum<CoreMode>(m, "CoreMode",
                         {{"Single", CoreMode::Single},
                          {"Multi", CoreMode::Multi},
                          {"Global", CoreMode::Global},
                          {"Global4", CoreMode::Global4},
                          {"Global8", CoreMode::Global8},
                          {"Auto", CoreMode::Auto},
                          {"Error", CoreMode::Error}});
}

// The members are listed from Debug to Off.
void registerLogLevel(py::module_& m) {
  registerEnum<LogLevel>(m, "LogLevel",
                         {{"Debug", LogLevel::Debug},
                          {"Info", LogLevel::Info},
                          {"Warn", LogLevel::Warn},
                          {"Err", LogLevel::Err},
                          {"Fatal", LogLevel::Fatal},
                          {"Off", LogLevel::Off}});
}

void registerCacheType(py::module_& m) {
  registerEnum<CacheType>(m, "CacheType",
                          {{"Default", CacheType::Default},
                           {"Batch", CacheType::Batch},
                           {"FixedTailCache", CacheType::FixedTailCache},
                           {"Error", CacheType::Error}});
}

// Of these members, only Float32, Int8 and Uint8 give NPUData a buffer view. For any other,
// layoutOf refuses with Model_DtypeMismatched.
void registerDataType(py::module_& m) {
  registerEnum<DataType>(m, "DataType",
                         {{"Float32", DataType::Float32},
                          {"Float16", DataType::Float16},
                          {"Int8", DataType::Int8},
                          {"Uint8", DataType::Uint8},
                          {"BInt16", DataType::BInt16},
                          {"Error", DataType::Error}});
}

}  // namespace vantorel::python
