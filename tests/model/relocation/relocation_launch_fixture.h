#pragma once

// Fixtures of the launch relocation tests: models assembled from bundle
// descriptions without a file (descriptions built, tables empty), the state
// a relocation may change, and the entry points run with their error lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/model_impl.h"
#include "model/relocation/launch_relocation.h"
#include "model/relocation/single_block.h"
#include "relocation_fixture.h"
#include "zft/writer/presets.h"

namespace relocation_test {

// The relocatable preset's addresses.
inline constexpr uint64_t kInput = 0x800000000, kOutput = 0x800001000, kProgram = 0x800002000, kWeights = 0x800003000,
                          kImem = 0x100800000;

inline writer::BundleSpec relocatableBundle() { return writer::relocatableModel(0x70000).bundles.at(0); }
inline writer::BundleSpec fixedAddressBundle() { return writer::minimalModel(0x70000).bundles.at(0); }

// A model of these bundles on the named description, as creation leaves it
// (one description per bundle, one empty table map per bundle).
inline std::unique_ptr<ModelImpl> assembleModel(const std::vector<writer::BundleSpec>& specs,
                                                const hwprof::HardwareDescription& hw = hardware()) {
  auto model = std::make_unique<ModelImpl>("", ModelConfig());
  model->mHwDesc = hw;
  model->mZFT = modelOf(specs);
  const size_t count = specs.size();
  model->mRelocAddressMaps.resize(count);
  model->mRelocBlockMaps.resize(count);
  model->mNPUOpDescs.reserve(count);
  for (const zft::Bundle& bundle : model->mZFT.getBundles()) {
    StatusCode status = StatusCode::InternalError;
    model->mNPUOpDescs.emplace_back(bundle, *model->mHwDesc, status);
    EXPECT_EQ(status, StatusCode::OK);
  }
  return model;
}

// Everything a relocation may change.
struct ModelState {
  std::vector<zft::Bundle> bundles;
  std::vector<BundleRelocationTables> ddr, local, activation;
  int32_t ddrDisplacement = 0;
  std::vector<const zft::Bundle*> descBundles;
  std::vector<std::vector<zft::CacheDesignation>> descCaches;

  explicit ModelState(const ModelImpl& model)
      : bundles(model.mZFT.getBundles()),
        ddr(model.mRelocAddressMaps),
        local(model.mRelocBlockMaps),
        activation(model.mRelocDerivedMaps),
        ddrDisplacement(model.mOldModelRegionOffset) {
    for (const NPUOpDesc& desc : model.mNPUOpDescs) {
      descBundles.push_back(desc.mBundle);
      descCaches.push_back(desc.mCacheDesignations);
    }
  }
};

inline bool operator==(const ModelState& a, const ModelState& b) {
  return a.bundles == b.bundles && a.ddr == b.ddr && a.local == b.local && a.activation == b.activation &&
         a.ddrDisplacement == b.ddrDisplacement && a.descBundles == b.descBundles && a.descCaches == b.descCaches;
}

// Every description points at its bundle of the model.
inline void expectDescriptionsOnBundles(const ModelImpl& model) {
  ASSERT_EQ(model.mNPUOpDescs.size(), model.mZFT.getBundles().size());
  for (size_t i = 0; i < model.mNPUOpDescs.size(); ++i) {
    EXPECT_EQ(model.mNPUOpDescs[i].mBundle, &model.mZFT.getBundles()[i]) << i;
  }
}

struct Relocated {
  bool ok = false;
  std::vector<std::string> errors;
};

// An entry point run with its error lines.
inline Relocated runEntry(bool (*entry)(ModelImpl&, const BlockMapping&), ModelImpl& model,
                          const BlockMapping& mapping) {
  Relocated result;
  nq_test::LogCapture log;
  result.ok = entry(model, mapping);
  result.errors = log.messages(spdlog::level::err);
  return result;
}
inline Relocated relocateLaunched(ModelImpl& model, const BlockMapping& mapping) {
  return runEntry(relocateLaunchedModel, model, mapping);
}
inline Relocated relocateSingleBlock(ModelImpl& model, const BlockMapping& mapping) {
  return runEntry(relocateSingleBlockModel, model, mapping);
}

inline const std::vector<std::string> kRelocationFailed = {"[RELOCATION] ZFT relocation failed."};

// The relocation record's table as the tables hold it.
inline RelocationTable tableOf(const zft::RelocationInfo& record) {
  RelocationTable table;
  for (const auto& [address, refs] : record.addresses) {
    table.addresses.emplace(address, WordIndexSets{refs.refs0, {}, refs.refs1, refs.refs2});
  }
  for (const auto& [start, block] : record.blocks) {
    table.blocks.emplace(start, RelocationTableBlock{"", start, block.size, block.kind});
  }
  return table;
}

}  // namespace relocation_test
