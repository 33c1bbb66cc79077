// Variant handles, per-variant scales and the cache list, on created models.
#include <gtest/gtest.h>

#include "../../model/model_fixture.h"

namespace model_test {
namespace {

class VariantHandleTest : public ModelTest {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a failed creation is only
  // recorded here and callers check the returned pointer for null.
  std::unique_ptr<ModelImpl> createVariants() {
    Created created = create(write(writer::variantsModel(0x70001)));
    EXPECT_EQ(created.status, StatusCode::OK);
    return std::move(created.model);
  }
};

// 3 is one past the last variant; for each bad index the handle is null, the status is overwritten
// from OK and one line states the range 0 to 2.
TEST_F(VariantHandleTest, IndexOutsideTheVariantsIsRefused) {
  const std::unique_ptr<ModelImpl> model = createVariants();
  ASSERT_NE(model, nullptr);
  for (const int index : {3, -1, 1000}) {
    SCOPED_TRACE(index);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(model->getModelVariantHandle(index, status), nullptr);
    EXPECT_EQ(status, StatusCode::Model_InvalidVariantIdx);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"The specified model variant index (" + std::to_string(index) +
                                       ") is out of range. Please use a value between 0 and 2 (inclusive)."});
  }
  nq_test::LogCapture log;
  // The scale getters return an empty list for a bad index and log one error each, two in all.
  EXPECT_TRUE(model->getInputScale(3).empty());
  EXPECT_TRUE(model->getOutputScale(-1).empty());
  EXPECT_EQ(log.errors(), 2u);
}

// Address comparisons show the handle hands out references to the model's own per-variant input
// shapes and buffer infos, not copies; output shapes and data types are compared by value.
TEST_F(VariantHandleTest, EachHandleAnswersForItsOwnVariant) {
  const std::unique_ptr<ModelImpl> model = createVariants();
  ASSERT_NE(model, nullptr);
  // The file's values: inputs 1, 0.5, 0.25 (reported as real-to-NPU factors), outputs 2, 4, 8.
  const float inputScales[] = {1.0f, 2.0f, 4.0f};
  const float outputScales[] = {2.0f, 4.0f, 8.0f};
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    StatusCode status = StatusCode::InternalError;
    const std::unique_ptr<ModelVariantHandle> handle = model->getModelVariantHandle(v, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_NE(handle, nullptr);
    const size_t i = static_cast<size_t>(v);
    EXPECT_EQ(handle->getVariantIdx(), v);
    EXPECT_EQ(&handle->getModelInputShape(), &model->mModelDescs[i].mInputShapes);
    EXPECT_EQ(handle->getModelOutputShape(), model->mModelDescs[i].mOutputShapes);
    EXPECT_EQ(&handle->getInputBufferInfo(), &model->mInputBufferInfos[i]);
    EXPECT_EQ(&handle->getOutputBufferInfo(), &model->mOutputBufferInfos[i]);
    EXPECT_EQ(handle->getModelInputDataType(), model->mInputDataTypes[i]);
    EXPECT_EQ(handle->getModelOutputDataType(), model->mOutputDataTypes[i]);
    const std::vector<Scale> in = handle->getInputScale();
    const std::vector<Scale> out = handle->getOutputScale();
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].scale, inputScales[v]);
    EXPECT_EQ(out[0].scale, outputScales[v]);
    // The model's own scale getter agrees with the handle for the same variant.
    EXPECT_EQ(model->getInputScale(v)[0].scale, inputScales[v]);
  }
  // Handles own nothing: destroying one leaves the model's answers as they were.
  StatusCode status = StatusCode::InternalError;
  model->getModelVariantHandle(1, status).reset();
  // Variant 1's input shape is still (-1, 8, 3) after its handle is gone.
  EXPECT_EQ(model->mModelDescs[1].mInputShapes, (std::vector<std::vector<int64_t>>{{-1, 8, 3}}));
}

// cacheOf builds one designation with the given name, size and type and `batches` batch records,
// each with one placement whose address steps by 0x100; the model is expected to return them in
// order, type 1 as CacheType::Batch, type 2 as FixedTailCache, num_batches counting the records
// and the layer hash made from the name.
TEST_F(VariantHandleTest, CacheInfosCopyTheRecordsInOrder) {
  writer::ModelSpec spec = minimalSpec();
  const auto cacheOf = [](const std::string& name, uint64_t size, uint32_t type, size_t batches) {
    zft::CacheDesignation cache;
    cache.name = name;
    cache.size = size;
    cache.cache_type = type;
    for (size_t b = 0; b < batches; ++b) {
      zft::CacheBatch batch;
      batch.batch_index = static_cast<uint32_t>(b);
      batch.placements = {placementOn(Cluster::Cluster0, Core::Core0, CoreMode::Single, 0x800003000 + b * 0x100)};
      cache.batches.push_back(batch);
    }
    return cache;
  };
  spec.bundles[0].cache_designations = {cacheOf("key", 0x100, 1, 2), cacheOf("value", 0x80, 2, 1)};
  const Created created = create(write(spec));
  ASSERT_EQ(created.status, StatusCode::OK) << ::testing::PrintToString(created.errors);
  const std::vector<CacheInfo> infos = created.model->getCacheInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].cache_type, CacheType::Batch);
  EXPECT_EQ(infos[0].name, "key");
  EXPECT_EQ(infos[0].layer_hash, makeLayerHash("key"));
  EXPECT_EQ(infos[0].size, 0x100u);
  EXPECT_EQ(infos[0].num_batches, 2u);
  EXPECT_EQ(infos[1].cache_type, CacheType::FixedTailCache);
  EXPECT_EQ(infos[1].name, "value");
  EXPECT_EQ(infos[1].size, 0x80u);
  EXPECT_EQ(infos[1].num_batches, 1u);

  // A spec with no cache designations, written under its own file name, gives an empty list.
  const Created plain = create(write(minimalSpec(), "plain.zft"));
  ASSERT_EQ(plain.status, StatusCode::OK);
  EXPECT_TRUE(plain.model->getCacheInfos().empty());
}

}  // namespace
}  // namespace model_test
