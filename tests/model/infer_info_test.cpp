// Request checks: one row per rule and refusal of both request forms over the
// minimal bundle (input and output of 4 x 4 x 3) with its sequence records
// changed per row.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "opdesc_fixture.h"

namespace opdesc_test {
namespace {

using Spec = writer::BundleSpec;
using Shapes = std::vector<std::vector<int64_t>>;
using Batches = std::vector<BatchParam>;
// The batch form takes BatchParams, the cache-size form a cache size.
using Form = std::variant<Batches, uint32_t>;

// Builds an RMEM entry whose id equals its type; `scale` and `bias` become the factor and offset,
// so rmem(1, 2.0f, 1.0f) over a sequence of 8 yields 8 * 2 + 1 = 17.
zft::RmemId rmem(uint8_t type, float scale = 1.0f, float bias = 0.0f) {
  zft::RmemId id;
  id.type = type;
  id.id = type;
  id.factor = scale;
  id.offset = bias;
  return id;
}

// A type-0 record over the height of input 0 (and output 0 unless told otherwise).
zft::SequenceLength heightRecord(uint32_t maxLength = 8) {
  zft::SequenceLength s;
  // Type 0 with a maximum length of 8 unless given; axis 0 on both sides is the height.
  s.type = 0;
  s.max_sequence_length = maxLength;
  s.inputs[0] = {axisOf(0)};
  s.outputs[0] = {axisOf(0)};
  return s;
}

// Installs the record as the bundle's only sequence record, links the height of input 0 and output
// 0 to it, and caps input 0 at `inputLimit`, which a row can set below the record's maximum.
void useHeight(Spec& spec, zft::SequenceLength record, uint32_t inputLimit = 8) {
  spec.sequence_lengths = {std::move(record)};
  spec.inputs[0].sequence_index_height = 0;
  spec.outputs[0].sequence_index_height = 0;
  spec.inputs[0].sequence_limit = inputLimit;
}

// A cached height record whose cache RMEM entry (position 0) has type 2.
void useCached(Spec& spec, uint32_t maxBatch = 4) {
  zft::SequenceLength s = heightRecord();
  s.cached = 1;
  s.max_cache_size = 64;
  s.max_batch_size = maxBatch;
  s.cache_rmem_indexes = {0};
  useHeight(spec, s);
  spec.rmem_ids = {rmem(2)};
}

// Defaults: the request must succeed, log no error, run no extra check and use NHWC shapes.
struct Row {
  Row(const char* name, std::function<void(Spec&)> change, Shapes shapes, Form form,
      StatusCode status = StatusCode::OK, std::vector<std::string> errors = {},
      std::function<void(const InferInfo&)> check = nullptr, bool isCHW = false)
      : name(name),
        change(std::move(change)),
        shapes(std::move(shapes)),
        form(std::move(form)),
        status(status),
        errors(std::move(errors)),
        check(std::move(check)),
        isCHW(isCHW) {}

  const char* name;
  std::function<void(Spec&)> change;
  Shapes shapes;
  Form form;
  StatusCode status;
  std::vector<std::string> errors;
  std::function<void(const InferInfo&)> check;
  bool isCHW;
};

// Picks the request overload from the variant: BatchParams for the batch form, a single cache size
// otherwise.
InferInfo request(const NPUOpDesc& desc, const Shapes& shapes, bool isCHW, const Form& form, StatusCode& status) {
  if (const Batches* batches = std::get_if<Batches>(&form)) return desc.acquireInferInfo(shapes, isCHW, *batches, status);
  return desc.acquireInferInfo(shapes, isCHW, std::get<uint32_t>(form), status);
}

// Each row starts from a fresh minimal bundle, so changes never carry over. The status starts at
// InternalError, so a request that never writes it is only accepted by a row that expects
// InternalError.
void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Spec spec = minimalSpec();
    if (row.change) row.change(spec);
    const Built built = build(spec);
    ASSERT_EQ(built.status, StatusCode::OK) << ::testing::PrintToString(built.errors);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    // The check runs on refusals too, so a row can test what a refused request returns.
    const InferInfo info = request(*built.desc, row.shapes, row.isCHW, row.form, status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
    if (row.check) row.check(info);
  }
}

// One image that matches the original 4 x 4 x 3 exactly, giving factors of 1 on every axis.
const Shapes kOne = {{1, 4, 4, 3}};
// Input 0 eight times as high as the original.
const Shapes kEightHigh = {{1, 32, 4, 3}};

TEST(InferInfoRequests, RulesOfBothForms) {
  runRows({
      {"no sequence lengths: factors are the quotients, RMEM values 0",
       [](Spec& s) { s.rmem_ids = {rmem(1), rmem(5)}; }, Shapes{{2, 8, 12, 6}}, Form{Batches{{4, 0, 7}}},
       StatusCode::OK, {},
       [](const InferInfo& info) {
         // Each input factor is the request extent over the original: 8 / 4 = 2, 12 / 4 = 3 and 6
         // / 3 = 2; with no records the outputs stay at 1 and each RMEM entry gets 0, one row for
         // the one batch.
         EXPECT_EQ(info.inputSeqlens, (std::vector<std::vector<int32_t>>{{2, 3, 2}}));
         EXPECT_EQ(info.outputSeqlens, (std::vector<std::vector<int32_t>>{{1, 1, 1}}));
         EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{0, 0}}));
         EXPECT_EQ(info.memoryFormat, 0);
         EXPECT_EQ(info.inputDataType, 15);
         EXPECT_EQ(info.outputDataType, 15);
         EXPECT_EQ(info.mapped + info.ioInDevice, 0);
       }},
      {"channel-height-width shapes", nullptr, Shapes{{6, 8, 12}}, Form{0u}, StatusCode::OK, {},
       [](const InferInfo& info) {
         // The CHW shape 6 x 8 x 12 yields the same factors as NHWC 8 x 12 x 6, but the format is
         // reported as 1, and the cache-size form gives one empty RMEM row.
         EXPECT_EQ(info.inputSeqlens, (std::vector<std::vector<int32_t>>{{2, 3, 2}}));
         EXPECT_EQ(info.memoryFormat, 1);
         EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{}}));
       },
       true},
      {"three and four entries give the same factors", nullptr, Shapes{{32, 32, 3}}, Form{0u}, StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_EQ(info.inputSeqlens, (std::vector<std::vector<int32_t>>{{8, 8, 1}})); }},
      {"three and four entries give the same factors (4)", nullptr, Shapes{{1, 32, 32, 3}}, Form{0u}, StatusCode::OK,
       {},
       [](const InferInfo& info) { EXPECT_EQ(info.inputSeqlens, (std::vector<std::vector<int32_t>>{{8, 8, 1}})); }},
      {"a sequence of 8 in one batch",
       [](Spec& s) {
         zft::SequenceLength record = heightRecord();
         record.sequence_rmem_indexes = {0};
         useHeight(s, record);
         s.rmem_ids = {rmem(1, 2.0f, 1.0f)};
       },
       kEightHigh, Form{Batches{{8, 0, 0}}}, StatusCode::OK, {},
       [](const InferInfo& info) {
         // The height factor 32 / 4 = 8 is the sequence; the output follows the shared record, and
         // the RMEM entry gets 8 * 2 + 1.
         EXPECT_EQ(info.outputSeqlens, (std::vector<std::vector<int32_t>>{{8, 1, 1}}));
         EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{17}}));
       }},
      {"a sequence of 7 against an input of 8", [](Spec& s) { useHeight(s, heightRecord()); }, kEightHigh,
       Form{Batches{{7, 0, 0}}}, StatusCode::Model_InvalidBatchParam,
       {"Sequence Length is mismatched between input and `BatchParam` (expected: 8, actual: 7)"}},
      {"duplicated cache ids", nullptr, kOne, Form{Batches{{1, 0, 3}, {1, 0, 3}}}, StatusCode::Model_InvalidBatchParam,
       {"Duplicated `cache_id` is detected (`cache_id` = 3). Please ensure that no duplicate `cache_id` exist across "
        "batches."},
       [](const InferInfo& info) {
         // A refused request returns a default InferInfo whose memoryFormat is 0x7F.
         InferInfo empty;
         empty.memoryFormat = 0x7F;
         EXPECT_EQ(info, empty);
       }},
      {"duplicated cache ids come before the shapes", nullptr, Shapes{{1}}, Form{Batches{{1, 0, 3}, {1, 0, 3}}},
       StatusCode::Model_InvalidBatchParam,
       {"Duplicated `cache_id` is detected (`cache_id` = 3). Please ensure that no duplicate `cache_id` exist across "
        "batches."}},
      {"cache id maxBatch - 1", [](Spec& s) { useCached(s); }, kEightHigh, Form{Batches{{8, 0, 3}}}},
      {"cache id maxBatch", [](Spec& s) { useCached(s); }, kEightHigh, Form{Batches{{8, 0, 4}}},
       StatusCode::Model_InvalidBatchParam, {"Cache Id exceeds maximum value (4 > 3)"}},
      {"negative cache id", [](Spec& s) { useCached(s); }, kEightHigh, Form{Batches{{8, 0, -1}}},
       StatusCode::Model_InvalidBatchParam, {"Cache Id exceeds maximum value (-1 > 3)"}},
      {"more batches than the record allows", [](Spec& s) { useCached(s, 1); }, kEightHigh,
       Form{Batches{{4, 0, 0}, {4, 0, 1}}}, StatusCode::Model_InvalidBatchParam,
       {"Batch size exceeds maximum value (2 > 1)"}},
      {"a batch longer than the record allows", [](Spec& s) { useHeight(s, heightRecord(8), 16); },
       Shapes{{1, 36, 4, 3}}, Form{Batches{{9, 0, 0}}}, StatusCode::Model_ShapeMismatched,
       {"Sequence length of exceeds maximum value (9 > 8)"}},
      {"a negative batch length", [](Spec& s) { useHeight(s, heightRecord(8), 16); }, Shapes{{1, 4, 4, 3}},
       Form{Batches{{2, 0, 0}, {-1, 0, 1}}}, StatusCode::Model_ShapeMismatched,
       {"Sequence length of exceeds maximum value (-1 > 8)"}},
      {"an input longer than its maximum", [](Spec& s) { useHeight(s, heightRecord(), 4); }, kEightHigh,
       Form{Batches{{8, 0, 0}}}, StatusCode::Model_ShapeMismatched,
       {"Sequence length of inputs[0] exceeds maximum value (8 > 4)"}},
      {"an input axis off the relation",
       [](Spec& s) {
         // Adding the width axis to the record means the sequence of 8 must also match the width
         // factor 8 / 4 = 2 through the axis's scale and offset, and 8 * 1 + 0 is not 2.
         zft::SequenceLength record = heightRecord();
         record.inputs[0].push_back(axisOf(1));
         useHeight(s, record);
         s.inputs[0].sequence_index_width = 0;
       },
       Shapes{{1, 32, 8, 3}}, Form{Batches{{8, 0, 0}}}, StatusCode::Model_ShapeMismatched,
       {"Sequence length of inputs[0] violates the dependency (8*1+0 != 2)"}},
      {"an input dimension below the original", nullptr, Shapes{{1, 2, 4, 3}}, Form{Batches{}},
       StatusCode::Model_ShapeMismatched, {"Sequence length of inputs[0] must be positive"}},
      {"an output factor below 1",
       [](Spec& s) {
         // Scaled by 0.1, the height factor 2 gives an output length below 1.
         zft::SequenceLength record = heightRecord();
         record.outputs[0] = {axisOf(0, 0.1f)};
         useHeight(s, record);
       },
       Shapes{{1, 8, 4, 3}}, Form{0u}, StatusCode::Model_ShapeMismatched,
       {"Sequence length of outputs[0] must be positive"}},
      {"only fixed RMEM entries, no batch entry", [](Spec& s) { s.rmem_ids = {rmem(16), rmem(17)}; }, kOne,
       Form{Batches{}}, StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_TRUE(info.rmemValues.empty()); }},
      {"types 20 and 21 over three batches without a batch record", [](Spec& s) { s.rmem_ids = {rmem(20), rmem(21)}; },
       kOne, Form{Batches{{4, 0, 0}, {5, 0, 1}, {6, 0, 2}}}, StatusCode::OK, {},
       [](const InferInfo& info) {
         // Types 20 and 21 each get the sum of the lengths before the batch, 0, 4 and 9, one row
         // per batch.
         EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{0, 0}, {4, 4}, {9, 9}}));
       }},
      {"request values with a batch record",
       [](Spec& s) {
         zft::SequenceLength batch;
         batch.type = 3;
         s.sequence_lengths = {batch};
         s.rmem_ids = {rmem(20), rmem(21), rmem(15), rmem(18), rmem(19)};
       },
       kOne, Form{Batches{{4, 0, 5}, {5, 0, 6}, {6, 0, 7}}}, StatusCode::OK, {},
       [](const InferInfo& info) {
         // With a batch record present, type 20 gets the running offset 0, 4, 9; type 21 the batch
         // index; type 15 the cache id; types 18 and 19 the batch count 3.
         EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{0, 0, 5, 3, 3}, {4, 1, 6, 3, 3}, {9, 2, 7, 3, 3}}));
       }},
      {"type 19 without a batch record takes the total", [](Spec& s) { s.rmem_ids = {rmem(19), rmem(18)}; }, kOne,
       Form{Batches{{4, 0, 5}, {5, 0, 6}}}, StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{9, 2}, {9, 2}})); }},
      {"the cache-size form writes no request values", [](Spec& s) { s.rmem_ids = {rmem(20), rmem(15)}; }, kOne,
       Form{7u}, StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{0, 0}})); }},
      {"a single-batch bundle counts the request as one batch",
       [](Spec& s) {
         s.index = 4;
         zft::SequenceLength record = heightRecord();
         record.sequence_rmem_indexes = {0};
         useHeight(s, record);
         s.rmem_ids = {rmem(1), rmem(18)};
       },
       kEightHigh, Form{Batches{{3, 0, 0}, {5, 0, 1}}}, StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{8, 2}})); }},
  });
}

TEST(InferInfoRequests, CacheSizeForm) {
  // A height record of maximum 100 whose cache entry uses type 11, with a window of 64 held in
  // `fourth_value` and a cache maximum of 1000.
  const auto windowed = [](Spec& s) {
    zft::SequenceLength record = heightRecord(100);
    record.max_cache_size = 1000;
    record.fourth_value = 64;
    record.cache_rmem_indexes = {0};
    useHeight(s, record);
    s.rmem_ids = {rmem(11)};
  };
  runRows({
      {"a windowed cache counts whole blocks inside the window", windowed, Shapes{{1, 8, 4, 3}}, Form{200u},
       StatusCode::OK, {},
       // 2 + 200 less the 128 elements (two blocks of 64) beyond the window.
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{74}})); }},
      {"a cache inside the window counts whole", windowed, Shapes{{1, 8, 4, 3}}, Form{10u}, StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{12}})); }},
      {"the batch form counts the window too", windowed, Shapes{{1, 8, 4, 3}}, Form{Batches{{2, 200, 0}}},
       StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{74}})); }},
      {"sequence plus cache beyond the maximum", [](Spec& s) { useCached(s); }, Shapes{{1, 8, 4, 3}}, Form{68u},
       StatusCode::Model_CacheOverflow, {"Sum of sequence length and cache size exceeds max cache size (70 > 64)"}},
      {"sequence plus cache at the maximum", [](Spec& s) { useCached(s); }, Shapes{{1, 8, 4, 3}}, Form{62u},
       StatusCode::OK, {},
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{64}})); }},
      {"an axis that includes the cache",
       [](Spec& s) {
         zft::SequenceLength record = heightRecord();
         record.max_cache_size = 40;
         record.inputs[0] = {axisOf(0, 1.0f, 0.0f, 1)};
         record.outputs[0] = {axisOf(0, 1.0f, 0.0f, 1)};
         useHeight(s, record);
       },
       Shapes{{1, 40, 4, 3}}, Form{6u}, StatusCode::OK, {},
       // L = 10 - 6; the output covers sequence and cache again.
       [](const InferInfo& info) { EXPECT_EQ(info.outputSeqlens, (std::vector<std::vector<int32_t>>{{10, 1, 1}})); }},
      {"an axis with the cache above its maximum",
       [](Spec& s) {
         // With the cache included on the input axis, 40 / 4 = 10 is checked against the cache
         // maximum of 8.
         zft::SequenceLength record = heightRecord();
         record.max_cache_size = 8;
         record.inputs[0] = {axisOf(0, 1.0f, 0.0f, 1)};
         useHeight(s, record);
       },
       Shapes{{1, 40, 4, 3}}, Form{6u}, StatusCode::Model_ShapeMismatched,
       {"Sequence length of inputs[0] exceeds maximum value (10 > 8)"}},
      {"an input axis off the relation",
       [](Spec& s) {
         // In the cache-size form the width axis takes the sequence 2 plus cache 0, times 1 plus
         // offset 1, which gives 3 against the width factor 2.
         zft::SequenceLength record = heightRecord();
         record.inputs[0].push_back(axisOf(1, 1.0f, 1.0f));
         useHeight(s, record);
         s.inputs[0].sequence_index_width = 0;
       },
       Shapes{{1, 8, 8, 3}}, Form{0u}, StatusCode::Model_ShapeMismatched,
       {"Sequence length of inputs[0] violates the dependency ((2+0)*1+1 != 2)"}},
      {"a batch record first: its type decides before its axes are read",
       [](Spec& s) {
         zft::SequenceLength batch;
         batch.type = 3;
         s.sequence_lengths = {batch};
       },
       kOne, Form{0u}, StatusCode::Model_BrokenZFT,
       {"SequenceLengths[0] has type 3, which a cache-size request cannot use."}},
      {"a product over an axis without a record of its own uses the factor",
       [](Spec& s) {
         // Type 2 multiplies the lengths of its axes: height has no record of its own and
         // contributes its factor 8 / 4 = 2, width is linked to the fixed record of 5, so the
         // product is 10.
         zft::SequenceLength product;
         product.type = 2;
         product.inputs[0] = {axisOf(0), axisOf(1)};
         product.sequence_rmem_indexes = {0};
         zft::SequenceLength fixed;
         fixed.type = 1;
         fixed.max_sequence_length = 5;
         fixed.inputs[0] = {axisOf(1)};
         s.sequence_lengths = {product, fixed};
         s.inputs[0].sequence_index_width = 1;
         s.rmem_ids = {rmem(1)};
       },
       Shapes{{1, 8, 4, 3}}, Form{0u}, StatusCode::OK, {},
       // Height: no record (-1), the factor 2; width: the fixed record's 5.
       [](const InferInfo& info) { EXPECT_EQ(info.rmemValues, (std::vector<std::vector<int32_t>>{{10}})); }},
      {"the batch form refuses a product record",
       [](Spec& s) {
         zft::SequenceLength product;
         product.type = 2;
         product.inputs[0] = {axisOf(0)};
         s.sequence_lengths = {product};
       },
       kOne, Form{Batches{{1, 0, 0}}}, StatusCode::Model_BrokenZFT,
       {"SequenceLengths[0] has type 2, which a batch request cannot use."}},
  });
}

TEST(InferInfoRequests, RefusalsOfRequests) {
  runRows({
      {"a dimension not a multiple of the original", nullptr, Shapes{{1, 10, 4, 3}}, Form{0u},
       StatusCode::Model_ShapeMismatched,
       {"Shape of inputs[0] has extent 10 on axis 0, not a multiple of the model's 4."}},
      {"a factor past int32", nullptr, Shapes{{1, int64_t{4} << 32, 4, 3}}, Form{0u}, StatusCode::Model_ShapeMismatched,
       {"Request value out of range: 17179869184"}},
      {"a negative factor past int32", nullptr, Shapes{{1, -(int64_t{4} << 32), 4, 3}}, Form{0u},
       StatusCode::Model_ShapeMismatched, {"Request value out of range: -17179869184"}},
      {"more shapes than inputs", nullptr, Shapes{{1, 4, 4, 3}, {1, 4, 4, 3}}, Form{0u},
       StatusCode::Model_ShapeMismatched, {"The request has 2 input shapes for 1 inputs."}},
      {"no shape", nullptr, Shapes{}, Form{Batches{}}, StatusCode::Model_ShapeMismatched,
       {"The request has 0 input shapes for 1 inputs."}},
      {"a shape of two entries", nullptr, Shapes{{4, 3}}, Form{0u}, StatusCode::Model_ShapeMismatched,
       {"Shape of inputs[0] has 2 dimensions, fewer than three."}},
      {"a single-batch bundle without a batch entry", [](Spec& s) { s.index = 4; }, kOne, Form{Batches{}},
       StatusCode::Model_InvalidBatchParam, {"A batch request on this bundle needs at least one BatchParam."}},
      // Without a batch entry there is no row of RMEM values for the request.
      {"a request-valued RMEM entry without a batch entry", [](Spec& s) { s.rmem_ids = {rmem(16), rmem(20)}; }, kOne,
       Form{Batches{}}, StatusCode::Model_InvalidBatchParam,
       {"A batch request on this bundle needs at least one BatchParam."}},
      {"batch lengths summing past int32", nullptr, kOne, Form{Batches{{0x7fffffff, 0, 0}, {1, 0, 1}}},
       StatusCode::Model_ShapeMismatched, {"Request value out of range: 2147483648"}},
      {"an RMEM value past int32",
       [](Spec& s) {
         // The sequence 8 times the entry's scale of 1e9 gives 8e9, past int32.
         zft::SequenceLength record = heightRecord();
         record.sequence_rmem_indexes = {0};
         useHeight(s, record);
         s.rmem_ids = {rmem(1, 1e9f)};
       },
       kEightHigh, Form{Batches{{8, 0, 0}}}, StatusCode::Model_ShapeMismatched,
       {"Request value out of range: 8000000000"}},
  });
}

// Passing tensors instead of shapes must give the same InferInfo and status, for both batch and
// cache-size forms and for both layouts, including whatever refusal the CHW reading of 1 x 32 x 4
// x 3 brings.
TEST(InferInfoRequests, TensorAndShapeFormsAgree) {
  Spec spec = minimalSpec();
  useCached(spec);
  const Built built = build(spec);
  ASSERT_EQ(built.status, StatusCode::OK);
  const std::vector<tessar::Tensor> tensors = {tessar::Tensor({1, 32, 4, 3}, tessar::DType::kF32)};
  for (const bool isCHW : {false, true}) {
    const Shapes shapes = {{1, 32, 4, 3}};
    StatusCode a = StatusCode::InternalError, b = StatusCode::InternalError;
    EXPECT_EQ(built.desc->acquireInferInfo(tensors, isCHW, Batches{{8, 2, 1}}, a),
              built.desc->acquireInferInfo(shapes, isCHW, Batches{{8, 2, 1}}, b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(built.desc->acquireInferInfo(tensors, isCHW, 3u, a), built.desc->acquireInferInfo(shapes, isCHW, 3u, b));
    EXPECT_EQ(a, b);
  }
}

TEST(InferInfoRequests, ADescriptionWithoutBundleRefuses) {
  // A default-constructed description has no bundle; the status starts at OK so the test proves
  // the request sets it to InternalError.
  const NPUOpDesc empty;
  nq_test::LogCapture log;
  StatusCode status = StatusCode::OK;
  empty.acquireInferInfo(kOne, false, 0u, status);
  EXPECT_EQ(status, StatusCode::InternalError);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"The NPU op description has no bundle."});
}

}  // namespace
}  // namespace opdesc_test
