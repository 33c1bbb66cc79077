/*
 * Checks ModelConfig's setters by what the getters read back afterwards. One table runs call
 * sequences on fresh configurations and compares the whole result through State. It also counts
 * the warning and error lines each sequence logs. A second table applies refused calls to copies
 * of one non-default base configuration. For each, the call must report false, every getter must
 * read as before, and exactly the listed error messages must appear. Expected states come from
 * kDefault through with(), so each case names only the fields it changes.
 */
#include "nqruntime/model_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nq_test/log_capture.h"

namespace vantorel {
namespace {

using C = Cluster;

// Everything a configuration reads back, comparable as a whole.
struct State {
  CoreMode mode;
  CoreAllocationPolicy policy;
  std::vector<Cluster> clusters;
  std::vector<CoreId> core_ids;
  int num_cores;
  int bundle;
  bool async;
  int slots;
  // Defaulted equality compares every field, so a getter left out of State and stateOf is never
  // checked by either table.
  bool operator==(const State&) const = default;
};

// The braces fill State positionally, so their order must follow the field order of State exactly.
State stateOf(ModelConfig config) {
  return {config.getCoreMode(),
          config.getCoreAllocationPolicy(),
          config.getClusters(),
          config.getCoreIds(),
          config.getNumCores(),
          config.getForcedNPUBundleIndex(),
          config.getAsyncPipelineEnabled(),
          config.getActivationSlots()};
}

// Lets gtest print a mismatching State. std::dec is restored after each hexadecimal value so the
// counts after the lists print in decimal.
std::ostream& operator<<(std::ostream& os, const State& s) {
  os << "mode " << int(s.mode) << " policy " << int(s.policy) << " clusters [";
  for (auto c : s.clusters) os << std::hex << int(c) << std::dec << ' ';
  os << "] cores [";
  for (auto id : s.core_ids) os << std::hex << int(id.cluster) << '/' << int(id.core) << std::dec << ' ';
  return os << "] n " << s.num_cores << " bundle " << s.bundle << " async " << s.async << " slots " << s.slots;
}

// Bundle -1 is the value the refusal messages describe as no single NPU bundle enforced.
const State kDefault{CoreMode::Auto, CoreAllocationPolicy::Manual, {}, {}, 0, -1, false, -1};

// Takes the state by value, so kDefault is never modified and each case edits its own copy.
State with(State s, const std::function<void(State&)>& change) {
  change(s);
  return s;
}

struct Case {
  std::string name;
  std::function<ModelConfig()> make;
  State expected;
  size_t warnings;
  // Exact counts rather than minimums, since they are compared with EXPECT_EQ.
  size_t errors;
};

TEST(ModelConfigRules, CallSequencesReadBackTheExpectedState) {
  const std::vector<Case> cases = {
      {"default", [] { return ModelConfig(); }, kDefault, 0, 0},
      {"deprecated count constructor", [] { return ModelConfig(2); },
       with(kDefault,
            [](State& s) {
              // A count given to the constructor selects single mode with the Auto policy and sets
              // slots to 1. This case logs two warnings, and the refused count of 0 still sets
              // slots to 1.
              s.mode = CoreMode::Single;
              s.policy = CoreAllocationPolicy::Auto;
              s.num_cores = 2;
              s.slots = 1;
            }),
       2, 0},
      {"deprecated count constructor refused", [] { return ModelConfig(0); },
       with(kDefault, [](State& s) { s.slots = 1; }), 2, 1},
      {"core list sorted and deduplicated",
       [] {
         ModelConfig c;
         // The input is out of order and repeats an ID; the expected list is sorted by cluster,
         // then core, with the repeat dropped, so num_cores is 2.
         c.setSingleCoreMode({{C::Cluster1, Core::Core2}, {C::Cluster0, Core::Core3}, {C::Cluster1, Core::Core2}});
         return c;
       },
       with(kDefault,
            [](State& s) {
              s.mode = CoreMode::Single;
              s.core_ids = {{C::Cluster0, Core::Core3}, {C::Cluster1, Core::Core2}};
              s.num_cores = 2;
              s.slots = 4;
            }),
       0, 0},
      {"multi-core keeps repeats",
       [] {
         ModelConfig c;
         // Repeated clusters survive in multi-core mode, unlike repeated core IDs in single-core
         // mode.
         c.setMultiCoreMode({C::Cluster0, C::Cluster0});
         return c;
       },
       with(kDefault,
            [](State& s) {
              s.mode = CoreMode::Multi;
              s.clusters = {C::Cluster0, C::Cluster0};
              s.slots = 4;
            }),
       0, 0},
      {"single-core list keeps the earlier cluster list",
       [] {
         ModelConfig c;
         c.setMultiCoreMode({C::Cluster1});
         // A core list changes mode, cores and count but leaves the clusters from the multi-core
         // call in place; with one core the slots become 2.
         c.setSingleCoreMode({{C::Cluster0, Core::Core0}});
         return c;
       },
       with(kDefault,
            [](State& s) {
              s.mode = CoreMode::Single;
              s.clusters = {C::Cluster1};
              s.core_ids = {{C::Cluster0, Core::Core0}};
              s.num_cores = 1;
              s.slots = 2;
            }),
       0, 0},
      {"deprecated count setter keeps clusters and slots",
       [] {
         ModelConfig c;
         c.setGlobal4CoreMode({C::Cluster1, C::Cluster0});
         // The count overload switches to single mode with the Auto policy but keeps the clusters
         // and the 4 slots set by the global4 call; only it warns here.
         c.setSingleCoreMode(3);
         return c;
       },
       with(kDefault,
            [](State& s) {
              s.mode = CoreMode::Single;
              s.policy = CoreAllocationPolicy::Auto;
              s.clusters = {C::Cluster1, C::Cluster0};
              s.num_cores = 3;
              s.slots = 4;
            }),
       1, 0},
      {"deprecated global mode",
       [] {
         ModelConfig c;
         // The deprecated global setter yields Global mode with one warning and 2 slots.
         c.setGlobalCoreMode({C::Cluster1});
         return c;
       },
       with(kDefault,
            [](State& s) {
              s.mode = CoreMode::Global;
              s.clusters = {C::Cluster1};
              s.slots = 2;
            }),
       1, 0},
      {"global8 clears the lists",
       [] {
         ModelConfig c;
         c.setSingleCoreMode({{C::Cluster0, Core::Core0}, {C::Cluster0, Core::Core1}});
         c.setMultiCoreMode({C::Cluster0});
         // Global8 empties both the core list and the cluster list left by the two earlier calls,
         // and num_cores falls back to 0.
         c.setGlobal8CoreMode();
         return c;
       },
       with(kDefault,
            [](State& s) {
              s.mode = CoreMode::Global8;
              s.slots = 2;
            }),
       0, 0},
      {"auto resets slots and policy",
       [] {
         ModelConfig c;
         c.setSingleCoreMode(2);
         c.setActivationSlots(7);
         // The auto setter returns every field to its default, including the explicit 7 slots and
         // the Auto policy from the count setter. The one warning matches the deprecated count
         // call, as in the earlier case.
         c.setAutoCoreMode();
         return c;
       },
       kDefault, 1, 0},
      {"slots set after the mode override it",
       [] {
         ModelConfig c;
         c.setMultiCoreMode({C::Cluster0});
         // Zero slots are accepted. Set after the mode, they replace the 4 slots that multi-core
         // mode chose.
         c.setActivationSlots(0);
         c.forceSingleNPUBundle(0);
         c.setAsyncPipelineEnabled(true);
         return c;
       },
       with(kDefault,
            [](State& s) {
              s.mode = CoreMode::Multi;
              s.clusters = {C::Cluster0};
              s.slots = 0;
              s.bundle = 0;
              s.async = true;
            }),
       0, 0},
  };
  for (const Case& c : cases) {
    // Opened before make() runs, so lines logged by a constructor are counted too.
    nq_test::LogCapture log;
    EXPECT_EQ(stateOf(c.make()), c.expected) << c.name;
    EXPECT_EQ(log.warnings(), c.warnings) << c.name;
    EXPECT_EQ(log.errors(), c.errors) << c.name;
  }
}

// errors holds the exact error messages in order and is compared as a whole list.
struct Refusal {
  std::string name;
  std::function<bool(ModelConfig&)> call;  // result of the setter; true for setters returning nothing
  std::vector<std::string> errors;
  size_t warnings;
};

TEST(ModelConfigRules, RefusedCallsLeaveEverythingUnchanged) {
  const std::vector<Refusal> refusals = {
      {"empty core list",
       [](ModelConfig& c) { return c.setSingleCoreMode(std::vector<CoreId>{}); },
       {"Invalid core IDs: `core_ids` must not be empty."},
       0},
      {"core All",
       [](ModelConfig& c) {
         // A valid ID before Core::All shows the whole list is refused, not just its bad entry.
         return c.setSingleCoreMode({{C::Cluster0, Core::Core0}, {C::Cluster0, Core::All}});
       },
       {"Invalid core ID: `Core::All` is not a valid core."},
       0},
      {"global core",
       [](ModelConfig& c) {
         return c.setSingleCoreMode({{C::Cluster1, Core::GlobalCore}});
       },
       {"Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode."},
       0},
      {"core out of range",
       [](ModelConfig& c) {
         // A core outside the named values is reported by number, and the next case shows the
         // number is hexadecimal: 0x1a prints as 1a.
         return c.setSingleCoreMode({{C::Cluster0, static_cast<Core>(5)}});
       },
       {"Invalid core ID: Core 5 is not a valid core."},
       0},
      {"core printed in hexadecimal",
       [](ModelConfig& c) {
         return c.setSingleCoreMode({{C::Cluster0, static_cast<Core>(0x1a)}});
       },
       {"Invalid core ID: Core 1a is not a valid core."},
       0},
      {"cluster checked before core",
       [](ModelConfig& c) {
         // Both fields are invalid, yet only the cluster error is logged, so the cluster is
         // checked first and checking stops there.
         return c.setSingleCoreMode({{C::Error, Core::All}});
       },
       {"Invalid cluster: 7fff0000 is not a valid cluster."},
       0},
      {"empty clusters",
       [](ModelConfig& c) { return c.setMultiCoreMode({}); },
       {"Invalid clusters: `clusters` must not be empty."},
       0},
      {"bad cluster",
       [](ModelConfig& c) {
         // The bad cluster follows a valid one and is still refused; 0x30000 prints as 30000.
         return c.setGlobal4CoreMode({C::Cluster0, static_cast<Cluster>(0x30000)});
       },
       {"Invalid cluster: 30000 is not a valid cluster."},
       0},
      {"deprecated global refused",
       [](ModelConfig& c) { return c.setGlobalCoreMode({}); },
       {"Invalid clusters: `clusters` must not be empty."},
       1},
      {"count below one",
       [](ModelConfig& c) { return c.setSingleCoreMode(0); },
       {"Invalid `num_cores` value: 0. The value must be >= 1 to enable single-core mode."},
       1},
      {"bundle below -1",
       [](ModelConfig& c) { return c.forceSingleNPUBundle(-2); },
       {"Invalid `npu_bundle_index` value: -2. It must be a non-negative integer to specify an NPU bundle or -1 to "
        "indicate that no single NPU bundle is enforced."},
       0},
      {"negative slots",
       [](ModelConfig& c) {
         // setActivationSlots returns nothing, so the lambda answers false itself; what this case
         // checks is the unchanged state and the error line.
         c.setActivationSlots(-1);
         return false;
       },
       {"Invalid activation slot num: -1. Must be >= 0."},
       0},
  };
  // Start from a configuration whose every field differs from the defaults.
  ModelConfig base;
  // These four setters move mode, cores, count, bundle, async and slots off their defaults, so a
  // refused call that touched any of them would show.
  base.setSingleCoreMode({{C::Cluster1, Core::Core3}});
  base.forceSingleNPUBundle(2);
  base.setAsyncPipelineEnabled(true);
  base.setActivationSlots(5);
  for (const Refusal& r : refusals) {
    // A fresh copy per refusal keeps one case's effects from reaching the next, and the comparison
    // is always against the untouched base.
    ModelConfig config = base;
    nq_test::LogCapture log;
    EXPECT_FALSE(r.call(config)) << r.name;
    EXPECT_EQ(stateOf(config), stateOf(base)) << r.name;
    EXPECT_EQ(log.messages(spdlog::level::err), r.errors) << r.name;
    EXPECT_EQ(log.warnings(), r.warnings) << r.name;
  }
  ModelConfig accepted = base;
  // -1 is accepted and returns true, replacing the forced bundle 2 that base carries.
  EXPECT_TRUE(accepted.forceSingleNPUBundle(-1));
  EXPECT_EQ(accepted.getForcedNPUBundleIndex(), -1);
}

}  // namespace
}  // namespace vantorel
