// Variant handles of the exported Model on an emulated card: every buffer,
// repositioning and device-data member per variant against the Model's own
// members and the conversion reference, the Model's device-data members, and
// how long a handle may be used.
#include <cstring>
#include <functional>

#include "accelerator/npu_data_impl.h"
#include "api/model_access.h"
#include "facade_fixture.h"
#include "model/model_impl.h"
#include "nq_test/log_capture.h"
#include "reference/convert_reference.h"

namespace facade_test {
namespace {

// The extents and scales the variants preset gives each variant's bundle:
// input scales as real-to-NPU factors, output scales as NPU-to-real ones.
struct VariantRow {
  uint32_t height;
  uint32_t width;
  float inputScale;
  float outputScale;
  // This is passed to inferBuffer as the run's shape. Variant 2's entry has no leading extent of
  // 1.
  std::vector<int64_t> requestShape;
};
// Indexed by variant number. handlesOf and the per-variant loops use all three rows.
const VariantRow kVariants[] = {
    {4, 4, 1.0f, 2.0f, {1, 4, 4, 3}},
    {4, 8, 2.0f, 4.0f, {1, 4, 8, 3}},
    {8, 16, 4.0f, 8.0f, {8, 16, 3}},
};
constexpr uint32_t kChannels = 3;
// Each pixel takes one block of 64 bytes in the NPU buffer, of which only the first kChannels
// carry data.
constexpr uint32_t kNpuChannels = 64;

// The uint64_t first factor keeps the product out of 32-bit arithmetic. Variant 1: 4 * 8 * 64 =
// 2048 bytes.
uint64_t bufferBytes(int v) { return uint64_t{kVariants[v].height} * kVariants[v].width * kNpuChannels; }
// Variant 1: 4 * 8 * 3 = 96 elements; variant 2: 384.
size_t elements(int v) { return size_t{kVariants[v].height} * kVariants[v].width * kChannels; }
// Where user element i (height-width-channel order) lies in the NPU buffer: one channel block of 64.
size_t npuPosition(size_t i) { return (i / kChannels) * kNpuChannels + i % kChannels; }

// Multiples of 1/8 within +-16: exact after every scale, so rounding has one answer.
std::vector<float> floatValues(size_t count, int seed) {
  std::vector<float> values(count);
  // The remainder runs 0..252, so values span -126/8 = -15.75 to 126/8 = 15.75. For example, i = 0
  // with seed 0 gives -15.75. The seed shifts the pattern, so each variant gets different data.
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(static_cast<int>((i * 37 + seed) % 253) - 126) / 8;
  return values;
}
std::vector<uint8_t> uint8Values(size_t count, int seed) {
  std::vector<uint8_t> values(count);
  // Taken modulo 256, so the sequence wraps through the whole byte range. Seed 0 gives 0, 29, 58,
  // and so on.
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<uint8_t>((i * 29 + seed) % 256);
  return values;
}

// The NPU buffer the conversion reference makes of the user elements `npu`
// (already quantised): every other byte zero.
std::vector<uint8_t> referenceBuffer(int v, const std::vector<int8_t>& npu) {
  // Zero-filled first, so bytes past the third channel of every block stay 0, matching a buffer
  // the pool hands out.
  std::vector<uint8_t> bytes(bufferBytes(v), 0);
  for (size_t i = 0; i < npu.size(); ++i) bytes[npuPosition(i)] = static_cast<uint8_t>(npu[i]);
  return bytes;
}
std::vector<uint8_t> referenceInput(int v, const std::vector<float>& values) {
  std::vector<int8_t> q(values.size());
  // Each element is quantised with the variant's input scale and zero point 0, then placed at its
  // block position.
  for (size_t i = 0; i < values.size(); ++i) q[i] = nq_ref::quantizeInt8(values[i], kVariants[v].inputScale, 0, false);
  return referenceBuffer(v, q);
}
std::vector<uint8_t> referenceInput(int v, const std::vector<uint8_t>& values) {
  std::vector<uint8_t> flipped(values.size());
  // The bytes go through nq_ref::flipSign, and the result is read as int8 before being laid out
  // like the float path.
  nq_ref::flipSign(flipped.data(), values.data(), static_cast<int>(values.size()));
  return referenceBuffer(v, std::vector<int8_t>(flipped.begin(), flipped.end()));
}
// What the output's buffer `bytes` reads as.
std::vector<float> referenceOutput(int v, const std::vector<uint8_t>& bytes) {
  // Only the bytes at element positions are read, so whatever sits in the padding channels never
  // reaches the result.
  std::vector<int8_t> q(elements(v));
  for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<int8_t>(bytes[npuPosition(i)]);
  std::vector<float> values(q.size());
  // Dequantised per tensor with the variant's output scale and zero point 0, which is the value
  // list repositionOutputs is expected to produce.
  nq_ref::dequantizeInt8PerTensor(values.data(), q.data(), kVariants[v].outputScale, static_cast<int>(q.size()), 0,
                                  false);
  return values;
}

// Copies the buffer's bytes into a vector so two buffers compare by content, not by pointer.
std::vector<uint8_t> bytesOf(const Buffer& buffer) { return {buffer.data, buffer.data + buffer.size}; }

// The variants preset whose inputs also take uint8, so both element types reach the buffers.
writer::ModelSpec variantsTakingUint8() {
  writer::ModelSpec spec = writer::variantsModel(0x70000);
  // Every bundle's first input gets the same byte_list; .at throws if a bundle has no input.
  for (writer::BundleSpec& bundle : spec.bundles) bundle.inputs.at(0).byte_list = {0, 2, 3};
  return spec;
}

class VariantHandleTest : public SharedCardTest {
 protected:
  // One handle per variant 0..2 in order, so handles[v] serves variant v. The seeded InternalError
  // makes a call that leaves status untouched fail the check.
  std::vector<std::unique_ptr<ModelVariantHandle>> handlesOf(const Model& model) {
    std::vector<std::unique_ptr<ModelVariantHandle>> handles;
    for (int v = 0; v < 3; ++v) {
      StatusCode status = StatusCode::InternalError;
      handles.push_back(model.getModelVariantHandle(v, status));
      EXPECT_EQ(status, StatusCode::OK);
    }
    return handles;
  }
  // The pool's buffers in use, the program images a launch holds among them.
  static size_t buffersInUse(Model& model) { return ModelAccess::impl(model)->mMemoryPool.buffersInUse(); }
};

// What one buffer member did: its status, the sizes of what it handed out
// ([list][request], in buffers of the variant's own size), whether input
// buffers came zero-filled, and its error lines.
struct Outcome {
  // Defaults to OK so rows that only record sizes still match expected rows with OK.
  StatusCode status = StatusCode::OK;
  // Each inner list holds the sizes from one list of buffers, plus any list sizes a row pushes
  // after releasing.
  std::vector<std::vector<uint64_t>> sizes;
  // Starts true and only input buffers can clear it. Output rows and empty acquisitions therefore
  // expect true.
  bool zeroFilled = true;
  std::vector<std::string> errors;
  // The defaulted comparison covers all four fields, so one EXPECT_EQ checks status, sizes, zero
  // fill and log lines together.
  bool operator==(const Outcome&) const = default;
};

// Found by argument-dependent lookup, so googletest prints a mismatched Outcome field by field
// instead of as raw bytes.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << statusCodeToString(o.status) << ", sizes " << ::testing::PrintToString(o.sizes) << ", zero-filled "
      << o.zeroFilled << ", errors " << ::testing::PrintToString(o.errors);
}

// Sizes in units of one buffer of variant v, so that every variant's row reads the same.
void record(Outcome& o, const std::vector<std::vector<Buffer>>& lists, int v, bool inputs) {
  for (const auto& list : lists) {
    o.sizes.emplace_back();
    for (const Buffer& b : list) {
      // A size that is a whole multiple of the variant's buffer is recorded as that multiple, and
      // any other size as raw bytes. For variant 1, 4096 bytes records 2, and a zero-size buffer
      // records 0.
      o.sizes.back().push_back(b.size % bufferBytes(v) == 0 ? b.size / bufferBytes(v) : b.size);
      // all_of over every byte of an input buffer; one non-zero byte in any buffer clears the flag
      // for the whole outcome.
      if (inputs) o.zeroFilled = o.zeroFilled && std::all_of(b.data, b.data + b.size, [](uint8_t x) { return x == 0; });
    }
  }
}

// The Model (as variant 0) or a handle, each called with the same arguments.
struct Side {
  // Exactly one of model and handle is set; variant is 0 on the Model side.
  const Model* model = nullptr;
  const ModelVariantHandle* handle = nullptr;
  int variant = 0;
};

template <typename Call>
auto onSide(const Side& side, Call call) {
  // The generic lambdas take const auto&, so one call text compiles against both Model and
  // ModelVariantHandle, and each row runs unchanged on every side.
  return side.handle != nullptr ? call(*side.handle) : call(*side.model);
}

struct BufferRow {
  const char* member;
  std::function<Outcome(const Side&)> run;
  Outcome expected;  // the same for every side
};

// foreign is taken by value and captured by value in its row, so the returned rows stay usable
// after this call.
std::vector<BufferRow> bufferRows(Buffer foreign) {
  // Gives the nested braced lists in the expected rows the type of Outcome::sizes.
  const auto sizesOf = [](std::vector<std::vector<uint64_t>> s) { return s; };
  return {
      {"acquireInputBuffer, then releaseBuffer",
       [](const Side& side) {
         Outcome o;
         // Empty factors request one buffer of the variant's own size; the expected row records 1.
         std::vector<Buffer> buffers = onSide(side, [](const auto& s) { return s.acquireInputBuffer({}); });
         record(o, {buffers}, side.variant, true);
         // Dirty when the pool hands it out again, in the next row.
         for (const Buffer& b : buffers) std::memset(b.data, 0xAB, b.size);
         // Release empties the caller's list. The push that follows therefore records 0, which is
         // the trailing {0} in the expected sizes.
         o.status = onSide(side, [&](const auto& s) { return s.releaseBuffer(buffers); });
         o.sizes.push_back({buffers.size()});
         return o;
       },
       {StatusCode::OK, sizesOf({{1}, {0}}), true, {}}},
      {"acquireInputBuffers of 3, then releaseBuffers",
       [](const Side& side) {
         Outcome o;
         std::vector<std::vector<Buffer>> buffers =
             onSide(side, [](const auto& s) { return s.acquireInputBuffers(3, {}); });
         record(o, buffers, side.variant, true);
         o.status = onSide(side, [&](const auto& s) { return s.releaseBuffers(buffers); });
         o.sizes.push_back({buffers.size()});
         return o;
       },
       {StatusCode::OK, sizesOf({{1, 1, 1}, {0}}), true, {}}},
      {"acquireOutputBuffer with twice the height",
       [](const Side& side) {
         Outcome o;
         // Factors {2, 1, 1} double the height. For variant 1 that is 4096 bytes, recorded as 2.
         std::vector<Buffer> buffers = onSide(side, [](const auto& s) { return s.acquireOutputBuffer({{2, 1, 1}}); });
         record(o, {buffers}, side.variant, false);
         o.status = onSide(side, [&](const auto& s) { return s.releaseBuffer(buffers); });
         return o;
       },
       {StatusCode::OK, sizesOf({{2}}), true, {}}},
      {"acquireOutputBuffers of 2",
       [](const Side& side) {
         Outcome o;
         std::vector<std::vector<Buffer>> buffers =
             onSide(side, [](const auto& s) { return s.acquireOutputBuffers(2, {}); });
         record(o, buffers, side.variant, false);
         o.status = onSide(side, [&](const auto& s) { return s.releaseBuffers(buffers); });
         return o;
       },
       {StatusCode::OK, sizesOf({{1, 1}}), true, {}}},
      {"acquireInputBuffer with two factors",
       [](const Side& side) {
         Outcome o;
         // A refused acquisition returns an empty list. Recording it adds one empty inner list,
         // hence {{}}.
         record(o, {onSide(side, [](const auto& s) { return s.acquireInputBuffer({{1, 1}}); })}, side.variant, true);
         return o;
       },
       {StatusCode::OK, sizesOf({{}}), true, {"Failed to acquire a Buffer - seqlens_hwc[0].size() != 3 (actual: 2)."}}},
      {"releaseBuffer twice",
       [](const Side& side) {
         Outcome o;
         std::vector<Buffer> buffers = onSide(side, [](const auto& s) { return s.acquireOutputBuffer({}); });
         // The first release empties buffers, so the second is given an empty list; the expected
         // row takes that as OK with no log line.
         const StatusCode first = onSide(side, [&](const auto& s) { return s.releaseBuffer(buffers); });
         o.status =
             first != StatusCode::OK ? first : onSide(side, [&](const auto& s) { return s.releaseBuffer(buffers); });
         return o;
       },
       {StatusCode::OK, {}, true, {}}},
      {"releaseBuffers of a foreign and a null buffer",
       [foreign](const Side& side) {
         Outcome o;
         // One list holds memory the pool never gave out, and the other holds a null pointer with
         // size 16. The expected row has OK, one error line and the lists emptied.
         std::vector<std::vector<Buffer>> buffers{{foreign}, {Buffer{nullptr, 16}}};
         o.status = onSide(side, [&](const auto& s) { return s.releaseBuffers(buffers); });
         o.sizes.push_back({buffers.size()});
         return o;
       },
       {StatusCode::OK, sizesOf({{0}}), true, {"`buf` not found"}}},
      {"repositionInputs with two arrays for one input",
       [](const Side& side) {
         Outcome o;
         // Sized for the largest variant (8 * 16 * 3 = 384), so the count mismatch is the only
         // thing refused.
         std::vector<float> values(8 * 16 * 3);
         // One buffer list against two input arrays: the error line reports sizes 2 and 1.
         std::vector<Buffer> buffers(1);
         const std::vector<float*> inputs{values.data(), values.data()};
         o.status = onSide(side, [&](const auto& s) { return s.repositionInputs(inputs, buffers, {}); });
         return o;
       },
       {StatusCode::Model_ShapeMismatched,
        {},
        true,
        {"Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 1"}}},
      {"repositionInputs with factors for two inputs",
       [](const Side& side) {
         Outcome o;
         std::vector<uint8_t> values(8 * 16 * 3);
         std::vector<std::vector<Buffer>> buffers(1);
         const std::vector<uint8_t*> inputs{values.data()};
         o.status = onSide(side, [&](const auto& s) {
           // Two factor triples for one input array: the refusal names the seqlens count instead
           // of the buffers.
           return s.repositionInputs(inputs, buffers, {{1, 1, 1}, {1, 1, 1}});
         });
         return o;
       },
       {StatusCode::Model_ShapeMismatched,
        {},
        true,
        {"Size of inputs and seqlens is mismatched (inputs.size(): 1, seqlens.size(): 2"}}},
      {"repositionOutputs without a buffer",
       [](const Side& side) {
         Outcome o;
         std::vector<float> values(8 * 16 * 3);
         std::vector<float*> outputs{values.data()};
         // No output buffers for one destination pointer gives the mismatch line with sizes 1 and
         // 0.
         o.status =
             onSide(side, [&](const auto& s) { return s.repositionOutputs(std::vector<Buffer>{}, outputs, {}); });
         return o;
       },
       {StatusCode::Model_ShapeMismatched,
        {},
        true,
        {"Size of outputs and output_bufss is mismatched (outputs.size(): 1, output_bufss.size(): 0"}}},
  };
}

// Handle 0 answers every buffer member as the Model does, and the other
// handles the same in buffers of their own bundles; all go back to the one pool.
TEST_F(VariantHandleTest, BufferMembersAnswerForTheirVariant) {
  std::unique_ptr<Model> model = launched(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  // Launch already holds buffers of the pool, so the test compares against this baseline instead
  // of zero.
  const size_t held = buffersInUse(*model);
  const auto handles = handlesOf(*model);
  std::vector<uint8_t> foreignBytes(64);
  // Four sides: the Model as variant 0, then each handle with its own variant, and every row runs
  // on all four.
  std::vector<Side> sides{{model.get(), nullptr, 0}};
  for (int v = 0; v < 3; ++v) sides.push_back({nullptr, handles[static_cast<size_t>(v)].get(), v});
  // The foreign buffer points at foreignBytes, which outlives every row, so releasing it never
  // touches freed memory.
  for (const BufferRow& row : bufferRows(Buffer{foreignBytes.data(), foreignBytes.size()})) {
    for (const Side& side : sides) {
      // The trace names the row and the handle, so a failure shows which side answered
      // differently.
      SCOPED_TRACE(std::string(row.member) + (side.handle ? " through handle " + std::to_string(side.variant) : ""));
      nq_test::LogCapture log;
      Outcome got = row.run(side);
      // Errors are filled from the capture after the run, so each row's lambda does not have to
      // read the log itself.
      got.errors = log.messages(spdlog::level::err);
      EXPECT_EQ(got, row.expected);
    }
  }
  // Every row released what it acquired through whichever side. A leak on any side would leave the
  // count above the baseline.
  EXPECT_EQ(buffersInUse(*model), held);
}

// A single list of buffers converts as the nested list of one-element lists,
// into and out of every variant's own layout, as the conversion reference does.
TEST_F(VariantHandleTest, RepositioningFollowsTheVariantsLayout) {
  // The uint8-taking preset lets the same buffers receive both float and uint8 inputs.
  std::unique_ptr<Model> model = launched(variantsTakingUint8());
  ASSERT_NE(model, nullptr);
  const size_t held = buffersInUse(*model);
  const auto handles = handlesOf(*model);
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    const ModelVariantHandle& handle = *handles[static_cast<size_t>(v)];
    std::vector<float> floats = floatValues(elements(v), v);
    std::vector<uint8_t> bytes = uint8Values(elements(v), v);
    std::vector<Buffer> single = handle.acquireInputBuffer({});
    std::vector<std::vector<Buffer>> nested = handle.acquireInputBuffers(1, {});
    ASSERT_EQ(single.size(), 1u);
    ASSERT_EQ(nested.size(), 1u);
    ASSERT_EQ(single[0].size, bufferBytes(v));
    // A copy of the list, kept so the test can show that repositioning writes into the existing
    // buffer without replacing it.
    const std::vector<Buffer> listBefore = single;

    // The same float input goes to a single list and to a nested one of one list, which must yield
    // identical bytes.
    ASSERT_EQ(handle.repositionInputs(std::vector<float*>{floats.data()}, single, {}), StatusCode::OK);
    ASSERT_EQ(handle.repositionInputs(std::vector<float*>{floats.data()}, nested, {}), StatusCode::OK);
    EXPECT_EQ(bytesOf(single[0]), referenceInput(v, floats));
    EXPECT_EQ(bytesOf(nested[0][0]), bytesOf(single[0]));
    EXPECT_EQ(single.size(), 1u);
    // The data pointer is unchanged, so repositionInputs fills the caller's buffer in place.
    EXPECT_EQ(single[0].data, listBefore[0].data);
    // Variant 0 through the Model: the same bytes as through its handle.
    if (v == 0) {
      std::vector<Buffer> viaModel = model->acquireInputBuffer({});
      ASSERT_EQ(model->repositionInputs(std::vector<float*>{floats.data()}, viaModel, {}), StatusCode::OK);
      EXPECT_EQ(bytesOf(viaModel[0]), bytesOf(single[0]));
      EXPECT_EQ(model->releaseBuffer(viaModel), StatusCode::OK);
    }

    // The uint8 path overwrites the same buffers and is checked against the flipSign reference.
    ASSERT_EQ(handle.repositionInputs(std::vector<uint8_t*>{bytes.data()}, single, {}), StatusCode::OK);
    ASSERT_EQ(handle.repositionInputs(std::vector<uint8_t*>{bytes.data()}, nested, {}), StatusCode::OK);
    EXPECT_EQ(bytesOf(single[0]), referenceInput(v, bytes));
    EXPECT_EQ(bytesOf(nested[0][0]), bytesOf(single[0]));

    // Outputs: the card's bytes are the input's, laid out alike.
    std::vector<Buffer> outputs = handle.acquireOutputBuffer({});
    // Nested output buffers get the same copied bytes, so single and nested output paths can be
    // compared.
    std::vector<std::vector<Buffer>> nestedOutputs = handle.acquireOutputBuffers(1, {});
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].size, bufferBytes(v));
    // Refilled with floats, because the uint8 step left uint8 bytes in single; the expected output
    // is built from these float bytes.
    ASSERT_EQ(handle.repositionInputs(std::vector<float*>{floats.data()}, single, {}), StatusCode::OK);
    std::memcpy(outputs[0].data, single[0].data, single[0].size);
    std::memcpy(nestedOutputs[0][0].data, single[0].data, single[0].size);
    // The expected values are what the float input's bytes read as under the variant's output
    // scale.
    const std::vector<float> expected = referenceOutput(v, bytesOf(single[0]));
    // Raw pointers carry no size: exactly the variant's elements are written, the rest stays.
    std::vector<float> intoPointers(elements(v) + 16, -1.0f);
    std::vector<float> intoNestedPointers(elements(v) + 16, -1.0f);
    std::vector<float*> pointers{intoPointers.data()};
    std::vector<float*> nestedPointers{intoNestedPointers.data()};
    // The vector destinations start empty, so repositionOutputs must create the one output vector
    // itself.
    std::vector<std::vector<float>> vectors;
    std::vector<std::vector<float>> nestedVectors;
    EXPECT_EQ(handle.repositionOutputs(outputs, pointers, {}), StatusCode::OK);
    EXPECT_EQ(handle.repositionOutputs(nestedOutputs, nestedPointers, {}), StatusCode::OK);
    EXPECT_EQ(handle.repositionOutputs(outputs, vectors, {}), StatusCode::OK);
    EXPECT_EQ(handle.repositionOutputs(nestedOutputs, nestedVectors, {}), StatusCode::OK);
    std::vector<float> expectedWithTail = expected;
    // The expected pointer result is the converted values followed by the untouched sentinels.
    expectedWithTail.resize(elements(v) + 16, -1.0f);
    EXPECT_EQ(intoPointers, expectedWithTail);
    EXPECT_EQ(intoNestedPointers, expectedWithTail);
    // Exactly one vector holding the elements, with no padding values and no trailing extras.
    EXPECT_EQ(vectors, std::vector<std::vector<float>>{expected});
    EXPECT_EQ(nestedVectors, vectors);

    EXPECT_EQ(handle.releaseBuffer(single), StatusCode::OK);
    EXPECT_EQ(handle.releaseBuffers(nested), StatusCode::OK);
    EXPECT_EQ(handle.releaseBuffer(outputs), StatusCode::OK);
    EXPECT_EQ(handle.releaseBuffers(nestedOutputs), StatusCode::OK);
  }
  // All four acquisitions per variant went back, so the pool returns to its post-launch count.
  EXPECT_EQ(buffersInUse(*model), held);
}

// The handle's buffer members before launch and after it, and buffers given
// back through the Model or another handle than the one that took them.
TEST_F(VariantHandleTest, BuffersNeedALaunchAndGoBackThroughAnySide) {
  // Created but not launched, so the handles' buffer members can be tried before launch.
  std::unique_ptr<Model> model = created(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  const auto handles = handlesOf(*model);
  std::vector<uint8_t> foreignBytes(64);
  {
    // Swallows the refusal lines; only statuses and lists are checked here.
    nq_test::LogCapture quiet;
    EXPECT_TRUE(handles[1]->acquireInputBuffer({}).empty());
    EXPECT_TRUE(handles[2]->acquireOutputBuffers(2, {}).empty());
    std::vector<Buffer> list{Buffer{foreignBytes.data(), foreignBytes.size()}};
    // Refused before launch, and the list keeps its one entry, unlike a successful release, which
    // empties it.
    EXPECT_EQ(handles[1]->releaseBuffer(list), StatusCode::Model_NotLaunched);
    EXPECT_EQ(list.size(), 1u);
  }
  ASSERT_EQ(model->launch(*accelerator_), StatusCode::OK);
  // The baseline is taken after launch, since launch itself takes buffers from the pool.
  const size_t held = buffersInUse(*model);
  std::vector<Buffer> fromHandle = handles[2]->acquireInputBuffer({});
  std::vector<std::vector<Buffer>> fromModel = model->acquireOutputBuffers(2, {});
  std::vector<std::vector<Buffer>> fromOther = handles[1]->acquireInputBuffers(2, {});
  // 1 + 2 + 2 = 5 buffers, each list of two holding one buffer per request.
  ASSERT_EQ(buffersInUse(*model), held + 5);
  // Each set goes back through a different side than the one that took it: handle to Model, Model
  // to handle 1, handle 1 to handle 0.
  EXPECT_EQ(model->releaseBuffer(fromHandle), StatusCode::OK);
  EXPECT_EQ(handles[1]->releaseBuffers(fromModel), StatusCode::OK);
  EXPECT_EQ(handles[0]->releaseBuffers(fromOther), StatusCode::OK);
  // Successful releases empty every caller list.
  EXPECT_TRUE(fromHandle.empty() && fromModel.empty() && fromOther.empty());
  EXPECT_EQ(buffersInUse(*model), held);
}

// The echo preset whose input also takes float16 and BInt16.
writer::ModelSpec echoTaking16Bit() {
  writer::ModelSpec spec = writer::echoModel(0x70000);
  // The echo preset's first input gets a wider byte_list, so 16-bit types pass the type check and
  // meet the later refusal.
  spec.bundles.at(0).inputs.at(0).byte_list = {0, 1, 2, 4};
  return spec;
}

struct DataRow {
  const char* name;
  std::function<NPUData(StatusCode&)> acquire;
  StatusCode status;
  std::vector<std::string> errors;
  // Checked only for rows that succeed; -1 marks data kept in host memory.
  int devNo;  // of a data made, -1 in host memory
};

void checkRows(const std::vector<DataRow>& rows) {
  for (const DataRow& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    // Seeded with InternalError so a member that never writes the status cannot pass for a row
    // expecting success.
    StatusCode status = StatusCode::InternalError;
    NPUData data = row.acquire(status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
    // Data has an implementation exactly when the status is OK, so a refused row must not hand
    // back half-made data.
    EXPECT_EQ(internal::NPUDataAccess::impl(data) != nullptr, row.status == StatusCode::OK);
    if (row.status == StatusCode::OK) EXPECT_EQ(data.devNo(), row.devNo);
  }
}

std::string refusedType(const char* side, const char* type) {
  // For input with Uint8, this gives "Invalid input[0] data type - Requested: Uint8, Supported:
  // Float32/Int8".
  return std::string("Invalid ") + side + "[0] data type - Requested: " + type + ", Supported: Float32/Int8";
}

// Device data for the Model's variant 0 and each handle's own variant: the
// refusals in their order, host data before launch and device data after.
TEST_F(VariantHandleTest, DeviceDataForEachVariant) {
  // Created, not launched, so the first rows see host data allowed and uploads refused.
  std::unique_ptr<Model> model = created(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  const auto handles = handlesOf(*model);
  Model& m = *model;
  const ModelVariantHandle& h1 = *handles[1];
  const ModelVariantHandle& h2 = *handles[2];
  const std::vector<int64_t> shape0{1, 4, 4, 3};
  const std::vector<int64_t> shape1{1, 4, 8, 3};
  const std::vector<int64_t> shape2{8, 16, 3};
  // The same line for the Model and for a handle, so both sides share the launch check.
  const std::string notLaunched = "Cannot acquire an NPU-resident NPUData before the model is launched.";
  checkRows({
      {"Model, host data before launch",
       [&](StatusCode& sc) { return m.acquireInputNPUData(shape0, 0, false, sc); },
       StatusCode::OK,
       {},
       -1},
      {"handle 2, host output before launch",
       [&](StatusCode& sc) { return h2.acquireOutputNPUData(shape2, 0, false, DataType::Float32, sc); },
       StatusCode::OK,
       {},
       -1},
      {"Model, upload before launch",
       [&](StatusCode& sc) { return m.acquireOutputNPUData(shape0, 0, true, sc); },
       StatusCode::Model_NotLaunched,
       {notLaunched},
       -1},
      {"handle 1, upload before launch",
       [&](StatusCode& sc) { return h1.acquireInputNPUData(shape1, 0, true, DataType::Int8, sc); },
       StatusCode::Model_NotLaunched,
       {notLaunched},
       -1},
  });
  // After launch, uploads are allowed, and the remaining refusals come from index, type and shape.
  ASSERT_EQ(model->launch(*accelerator_), StatusCode::OK);
  checkRows({
      {"Model, input -1",
       [&](StatusCode& sc) { return m.acquireInputNPUData(shape0, -1, false, sc); },
       StatusCode::Model_ShapeMismatched,
       {"Invalid input index -1 for NPUData: variant 0 has 1 input(s)."},
       -1},
      {"Model, output 1 of 1",
       [&](StatusCode& sc) { return m.acquireOutputNPUData(shape0, 1, true, DataType::Float32, sc); },
       StatusCode::Model_ShapeMismatched,
       {"Invalid output index 1 for NPUData: variant 0 has 1 output(s)."},
       -1},
      {"handle 1, output -1",
       [&](StatusCode& sc) { return h1.acquireOutputNPUData(shape1, -1, true, DataType::Float32, sc); },
       StatusCode::Model_ShapeMismatched,
       {"Invalid output index -1 for NPUData: variant 1 has 1 output(s)."},
       -1},
      {"handle 2, input 1 of 1",
       [&](StatusCode& sc) { return h2.acquireInputNPUData(shape2, 1, false, DataType::Float32, sc); },
       StatusCode::Model_ShapeMismatched,
       {"Invalid input index 1 for NPUData: variant 2 has 1 input(s)."},
       -1},
      {"Model, uint8 input",
       [&](StatusCode& sc) { return m.acquireInputNPUData(shape0, 0, true, DataType::Uint8, sc); },
       StatusCode::Model_DtypeMismatched,
       {refusedType("input", "Uint8")},
       -1},
      {"handle 2, uint8 output",
       [&](StatusCode& sc) { return h2.acquireOutputNPUData(shape2, 0, false, DataType::Uint8, sc); },
       StatusCode::Model_DtypeMismatched,
       {refusedType("output", "Uint8")},
       -1},
      // The element type is checked before the 16-bit refusal.
      {"Model, float16 input refused",
       [&](StatusCode& sc) { return m.acquireInputNPUData(shape0, 0, false, DataType::Float16, sc); },
       StatusCode::Model_DtypeMismatched,
       {refusedType("input", "Float16")},
       -1},
      {"handle 1, float16 input refused",
       [&](StatusCode& sc) { return h1.acquireInputNPUData(shape1, 0, false, DataType::Float16, sc); },
       StatusCode::Model_DtypeMismatched,
       {refusedType("input", "Float16")},
       -1},
      // Handle 1's data follows variant 1's input, which variant 0's shape does not fit.
      {"handle 1, variant 0's shape",
       [&](StatusCode& sc) { return h1.acquireInputNPUData(shape0, 0, false, DataType::Float32, sc); },
       StatusCode::InternalError,
       {"Invalid data shape (1, 4, 4, 3); expected HWC (4, 8, 3) or CHW (3, 4, 8)"},
       -1},
      {"handle 1, its own shape on the card",
       [&](StatusCode& sc) { return h1.acquireInputNPUData(shape1, 0, true, DataType::Float32, sc); },
       StatusCode::OK,
       {},
       0},
      {"Model, output on the card",
       [&](StatusCode& sc) { return m.acquireOutputNPUData(shape0, 0, true, sc); },
       StatusCode::OK,
       {},
       0},
  });

  // Without a type, the model's own: the same data as with it.
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    StatusCode plainStatus = StatusCode::InternalError;
    StatusCode typedStatus = StatusCode::InternalError;
    // The forms without a type take the model's declared type, so the pair must agree on type,
    // shape and device.
    NPUData plain = input ? m.acquireInputNPUData(shape0, 0, true, plainStatus)
                          : m.acquireOutputNPUData(shape0, 0, true, plainStatus);
    // getModelInputDataType and getModelOutputDataType supply the type the plain form is expected
    // to pick.
    NPUData typed = input ? m.acquireInputNPUData(shape0, 0, true, m.getModelInputDataType(), typedStatus)
                          : m.acquireOutputNPUData(shape0, 0, true, m.getModelOutputDataType(), typedStatus);
    ASSERT_EQ(plainStatus, StatusCode::OK);
    ASSERT_EQ(typedStatus, StatusCode::OK);
    EXPECT_EQ(plain.dataType(), typed.dataType());
    EXPECT_EQ(plain.shape(), typed.shape());
    EXPECT_EQ(plain.devNo(), typed.devNo());
    EXPECT_EQ(plain.deviceName(), typed.deviceName());
  }

  // A second model of the echo preset, whose input accepts 16-bit types, so the type check passes
  // and the 16-bit refusal is what answers.
  std::unique_ptr<Model> echo = created(echoTaking16Bit(), "echo.zft");
  ASSERT_NE(echo, nullptr);
  StatusCode status = StatusCode::InternalError;
  // Handle 0 of the echo model shows that the handle path refuses BInt16 the same way the Model
  // refuses Float16.
  const std::unique_ptr<ModelVariantHandle> echo0 = echo->getModelVariantHandle(0, status);
  ASSERT_NE(echo0, nullptr);
  checkRows({
      {"Model, float16 input accepted",
       [&](StatusCode& sc) { return echo->acquireInputNPUData(shape0, 0, false, DataType::Float16, sc); },
       StatusCode::Model_NotSupported,
       {"NPUData does not support 16-bit float data type (Float16)."},
       -1},
      {"handle 0, BInt16 input accepted",
       [&](StatusCode& sc) { return echo0->acquireInputNPUData(shape0, 0, false, DataType::BInt16, sc); },
       StatusCode::Model_NotSupported,
       {"NPUData does not support 16-bit float data type (BInt16)."},
       -1},
  });
}

// A Model that was moved from: each form with its one line and an empty NPUData.
TEST_F(VariantHandleTest, MovedFromModelGivesEmptyDeviceData) {
  std::unique_ptr<Model> source = created(writer::variantsModel(0x70000));
  ASSERT_NE(source, nullptr);
  // Moving out of *source leaves that Model holding no model; target takes it over.
  Model target(std::move(*source));
  Model& empty = *source;
  const std::vector<int64_t> shape{1, 4, 4, 3};
  // Each form of a member logs the same single line, named after the member whatever its overload.
  const auto line = [](const char* member) {
    return std::vector<std::string>{"Model::" + std::string(member) +
                                    " called on a Model that was moved from; it holds no model."};
  };
  checkRows({
      {"input", [&](StatusCode& sc) { return empty.acquireInputNPUData(shape, 0, false, sc); },
       StatusCode::Model_NotAlive, line("acquireInputNPUData"), -1},
      {"input with a type",
       [&](StatusCode& sc) { return empty.acquireInputNPUData(shape, 0, false, DataType::Float32, sc); },
       StatusCode::Model_NotAlive, line("acquireInputNPUData"), -1},
      {"output", [&](StatusCode& sc) { return empty.acquireOutputNPUData(shape, 0, false, sc); },
       StatusCode::Model_NotAlive, line("acquireOutputNPUData"), -1},
      {"output with a type",
       [&](StatusCode& sc) { return empty.acquireOutputNPUData(shape, 0, false, DataType::Float32, sc); },
       StatusCode::Model_NotAlive, line("acquireOutputNPUData"), -1},
  });
  StatusCode status = StatusCode::InternalError;
  // The moved-to Model still serves host data of the model's shape with OK.
  EXPECT_EQ(target.acquireInputNPUData(shape, 0, false, status).shape(), shape);
  EXPECT_EQ(status, StatusCode::OK);
}

// What a handle answers: shapes, buffer sizes, and one full round of the
// manual data path on the card.
struct HandleAnswers {
  std::vector<std::vector<int64_t>> inputShape;
  std::vector<uint64_t> bufferSizes;
  std::vector<float> result;
  bool operator==(const HandleAnswers&) const = default;
};

// Values and request shape come from variant 1, so this fits handle 1, the only handle it is
// called with. result stays empty if any step fails, which makes the comparison with earlier
// answers fail.
HandleAnswers answersOf(Model& model, const ModelVariantHandle& handle) {
  HandleAnswers answers;
  answers.inputShape = handle.getModelInputShape();
  std::vector<Buffer> inputs = handle.acquireInputBuffer({});
  std::vector<Buffer> outputs = handle.acquireOutputBuffer({});
  for (const Buffer& b : inputs) answers.bufferSizes.push_back(b.size);
  for (const Buffer& b : outputs) answers.bufferSizes.push_back(b.size);
  std::vector<float> values = floatValues(elements(1), 5);
  std::vector<std::vector<float>> read;
  // The chain stops at the first failing step. read must hold exactly one output vector before it
  // is taken.
  if (handle.repositionInputs(std::vector<float*>{values.data()}, inputs, {}) == StatusCode::OK &&
      model.inferBuffer(inputs, outputs, {kVariants[1].requestShape}, 0) == StatusCode::OK &&
      handle.repositionOutputs(outputs, read, {}) == StatusCode::OK && read.size() == 1) {
    answers.result = read[0];
  }
  // Releases go through the handle whether or not the run succeeded, so the pool count is restored
  // either way.
  EXPECT_EQ(handle.releaseBuffer(inputs), StatusCode::OK);
  EXPECT_EQ(handle.releaseBuffer(outputs), StatusCode::OK);
  return answers;
}

// A handle refers to the model behind the Model: it goes along with moves,
// sees dispose and a new launch, and may go before the buffers it took.
TEST_F(VariantHandleTest, HandleFollowsItsModelAcrossMovesAndDispose) {
  std::unique_ptr<Model> model = launched(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  StatusCode status = StatusCode::InternalError;
  // Handle of variant 1, taken while the Model is launched; it is kept across every move below.
  const std::unique_ptr<ModelVariantHandle> handle = model->getModelVariantHandle(1, status);
  ASSERT_NE(handle, nullptr);
  const HandleAnswers before = answersOf(*model, *handle);
  // One input and one output buffer of 2048 bytes each for variant 1.
  EXPECT_EQ(before.bufferSizes, (std::vector<uint64_t>{bufferBytes(1), bufferBytes(1)}));
  // The card hands back the uploaded bytes, read with the variant's output scale.
  EXPECT_EQ(before.result, referenceOutput(1, referenceInput(1, floatValues(elements(1), 5))));

  // Move construction: the handle must answer the same through the new owner.
  Model moved(std::move(*model));
  EXPECT_EQ(answersOf(moved, *handle), before);
  // A second launched model, overwritten by move assignment so the handle's model lands in a Model
  // object that held another.
  std::unique_ptr<Model> other = launched(apart(writer::echoModel(0x70000), 1), "echo.zft");
  ASSERT_NE(other, nullptr);
  *other = std::move(moved);
  EXPECT_EQ(answersOf(*other, *handle), before);

  // After dispose, the handle's acquisitions return nothing and releases are refused with the
  // lists left as given.
  ASSERT_EQ(other->dispose(), StatusCode::OK);
  std::vector<uint8_t> foreignBytes(64);
  const std::vector<Buffer> foreign{Buffer{foreignBytes.data(), foreignBytes.size()}};
  {
    nq_test::LogCapture quiet;
    EXPECT_TRUE(handle->acquireInputBuffer({}).empty());
    EXPECT_TRUE(handle->acquireOutputBuffers(1, {}).empty());
    std::vector<Buffer> list = foreign;
    std::vector<std::vector<Buffer>> lists{foreign};
    EXPECT_EQ(handle->releaseBuffer(list), StatusCode::Model_NotLaunched);
    EXPECT_EQ(handle->releaseBuffers(lists), StatusCode::Model_NotLaunched);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].data, foreign[0].data);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0].data, foreign[0].data);
  }
  // A new launch makes the same handle usable again with the same answers.
  ASSERT_EQ(other->launch(*accelerator_), StatusCode::OK);
  const size_t held = buffersInUse(*other);
  EXPECT_EQ(answersOf(*other, *handle), before);

  // Buffers taken through a handle outlive it, and the Model takes them back.
  StatusCode made = StatusCode::InternalError;
  std::unique_ptr<ModelVariantHandle> shortLived = other->getModelVariantHandle(2, made);
  ASSERT_NE(shortLived, nullptr);
  std::vector<Buffer> inputs = shortLived->acquireInputBuffer({});
  std::vector<Buffer> outputs = shortLived->acquireOutputBuffer({});
  // The handle is destroyed while its buffers are still held, and the Model must accept them
  // afterwards.
  shortLived.reset();
  // Every byte, padding included, is set to 0x11, so the echoed output's last byte shows the whole
  // buffer went through.
  std::memset(inputs[0].data, 0x11, inputs[0].size);
  EXPECT_EQ(other->inferBuffer(inputs, outputs, {kVariants[2].requestShape}, 0), StatusCode::OK);
  // The output's last byte lies in the last pixel's padding block, so 0x11 there shows padding
  // bytes are carried too.
  EXPECT_EQ(outputs[0].data[outputs[0].size - 1], 0x11);
  EXPECT_EQ(other->releaseBuffer(inputs), StatusCode::OK);
  EXPECT_EQ(other->releaseBuffer(outputs), StatusCode::OK);
  // Both buffers came back through the Model, so the count returns to the relaunch baseline.
  EXPECT_EQ(buffersInUse(*other), held);
}

}  // namespace
}  // namespace facade_test
