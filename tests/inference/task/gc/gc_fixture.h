#pragma once

// Models of the gc preset launched with GlobalCore scheduling on an emulated
// card whose run hook is the preset's GC executor, and one request on them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../model/model_fixture.h"
#include "accelerator/acc_impl.h"
#include "nq_test/gc_executor_hook.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "platform/emulated/emulated_pcie.h"

namespace gc_test {

using namespace vantorel;
namespace writer = zft::writer;

// The RMEM word of the type-13 id of the slot-offset variant.
constexpr int kSlotWord = 4;

// Integer inputs within int8: the hook adds a small count to each byte.
inline std::vector<float> sampleInput(int seed = 0) {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((static_cast<int>(i) * 7 + seed) % 41 - 20);
  return values;
}

inline std::vector<BatchParam> batchParams(int count) {
  std::vector<BatchParam> params;
  for (int i = 0; i < count; ++i) params.push_back({1, 0, i});
  return params;
}

struct Result {
  StatusCode status = StatusCode::InternalError;
  std::vector<float> input;
  std::vector<float> output;
};

class GcTest : public model_test::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    card_ = platform::plug(0);
    ASSERT_TRUE(card_);
    StatusCode status = StatusCode::InternalError;
    {
      testing::internal::CaptureStdout();
      accelerator_ = AcceleratorImpl::create("auto", 0, status);
      testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(status, StatusCode::OK);
    hook_.emplace(*accelerator_->hwDesc, *card_, kSlotWord);
    card_->setRunHook(hook_->cardHook());
  }
  void TearDown() override {
    models_.clear();
    accelerator_.reset();
    card_ = {};
    ModelTest::TearDown();
  }

  // The model of `spec` created; launched when `launch` (its status in `launchStatus_`).
  ModelImpl* model(const writer::ModelSpec& spec, bool launch = true, const std::string& name = "gc.zft") {
    Created created = create(write(spec, name));
    EXPECT_EQ(created.status, StatusCode::OK);
    if (created.model == nullptr) return nullptr;
    ModelImpl* impl = created.model.get();
    models_.push_back(std::move(created.model));
    if (launch) {
      allocationsBefore_ = card_->allocations();
      launchStatus_ = impl->launch(*accelerator_);
      EXPECT_EQ(launchStatus_, StatusCode::OK);
      afterLaunch_ = {card_->allocations(), impl->mMemoryPool.buffersInUse()};
    }
    return impl;
  }

  static Result infer(ModelImpl& model, const std::vector<BatchParam>& params, int seed = 0) {
    Result result;
    result.input = sampleInput(seed);
    std::vector<NDArray<float>> outputs;
    result.status = model.infer({NDArray<float>(result.input.data(), {1, 4, 4, 3})}, outputs, MemoryFormat::HWC, 0,
                                params);
    if (result.status == StatusCode::OK && outputs.size() == 1) {
      result.output.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
    }
    return result;
  }

  // Each output is its input plus the number of runs.
  static void expectAdded(const Result& result, int runs) {
    ASSERT_EQ(result.status, StatusCode::OK);
    ASSERT_EQ(result.output.size(), result.input.size());
    for (size_t i = 0; i < result.input.size(); ++i) {
      ASSERT_EQ(result.output[i], result.input[i] + runs) << "element " << i;
    }
  }

  // What a request leaves: nothing beyond the launch's memory, no lock, no slot.
  void expectClean(ModelImpl& model) {
    EXPECT_EQ(card_->allocations(), afterLaunch_.first);
    EXPECT_EQ(model.mMemoryPool.buffersInUse(), afterLaunch_.second);
    EXPECT_TRUE(card_->grants().empty());
    EXPECT_EQ(model.mActivationManager.slotsInUse(), 0);
  }

  nq_test::ScopedEnv gcSwitch_{"NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "1"};
  nq_test::ScopedEnv dumpUnset_{"NQRUNTIME_DEV_DUMP_GC_SCENARIO", std::nullopt};
  platform::PluggedCard card_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  std::optional<nq_test::GcExecutorHook> hook_;
  std::vector<std::unique_ptr<ModelImpl>> models_;
  StatusCode launchStatus_ = StatusCode::InternalError;
  size_t allocationsBefore_ = 0;
  std::pair<size_t, size_t> afterLaunch_;
};

}  // namespace gc_test
