/*
 * Tests saveTensor and toTensor. saveTensor writes a tensor's elements in row-major order of its
 * view to the given path with ".bin" appended. It refuses element types that are not 4 bytes wide,
 * and paths it cannot open, with Model_FailedToSaveTensor and one error line. toTensor builds a
 * tensor that holds its own copy of a vector. SaveTensorTest gives each test a fresh temporary
 * directory and deletes it afterwards.
 */
#include "core/tensor_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "nq_test/log_capture.h"
#include "tessar_test_util.h"

namespace {

using namespace vantorel;
using tessar::DType;
using tessar_test::arangeF32;
using tessar_test::values;

class SaveTensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Falls back to /tmp when TMPDIR is unset.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tessar_dump_XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable string.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes the directory and every file the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<char> read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    // Reads the whole file as raw bytes; if the file cannot be opened, the result is an empty
    // vector.
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(SaveTensorTest, WritesRowMajorBytesOfViews) {
  tessar::Tensor a = arangeF32({2, 3});
  ASSERT_EQ(saveTensor(a, dir_ / "x"), StatusCode::OK);
  EXPECT_EQ(read("x.bin").size(), 24u);
  // The transpose is a strided view, yet the file holds its elements in row-major order: 0 3 1 4 2
  // 5.
  ASSERT_EQ(saveTensor(a.transpose(0, 1), dir_ / "t"), StatusCode::OK);
  const std::vector<char> t = read("t.bin");
  ASSERT_EQ(t.size(), 24u);
  std::vector<float> got(6);
  std::memcpy(got.data(), t.data(), 24);
  EXPECT_EQ(got, (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // A [0, 3] tensor has no elements, so saving succeeds and writes no bytes.
  ASSERT_EQ(saveTensor(tessar::Tensor(std::vector<int64_t>{0, 3}, DType::kI32), dir_ / "e"), StatusCode::OK);
  EXPECT_TRUE(read("e.bin").empty());
}

TEST_F(SaveTensorTest, RefusesOtherElementSizesAndMissingDirectories) {
  nq_test::LogCapture log;
  // int8 has 1-byte elements, so the call is refused and no file appears.
  EXPECT_EQ(saveTensor(tessar::Tensor(std::vector<int64_t>{4}, DType::kI8), dir_ / "b"),
            StatusCode::Model_FailedToSaveTensor);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.bin"));
  ASSERT_EQ(log.errors(), 1u);
  EXPECT_EQ(log.messages(spdlog::level::err)[0],
            "saveTensor: Tensors of dtype int8 cannot be saved, only 4-byte element types");
  log.clear();
  // The parent directory "no" does not exist, so opening fails, and the message names the path
  // with ".bin" appended.
  const std::string missing = (dir_ / "no" / "x").string();
  EXPECT_EQ(saveTensor(arangeF32({2}), missing), StatusCode::Model_FailedToSaveTensor);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Failed to open file, " + missing + ".bin"});
}

TEST(ToTensor, CopiesOutliveTheirVectors) {
  tessar::Tensor i, d, e;
  {
    std::vector<int32_t> vi{3, -4, 5};
    std::vector<double> vd{0.5, -2.25};
    i = toTensor(vi);
    d = toTensor(vd);
    e = toTensor(std::vector<double>{});
    // Overwriting the vector after conversion shows that the tensor holds a copy, not the vector's
    // buffer.
    vi.assign(3, 0);
  }
  EXPECT_EQ(*i.dtype, DType::kI32);
  EXPECT_EQ(i.shape, std::vector<int64_t>{3});
  EXPECT_EQ(values<int32_t>(i), (std::vector<int32_t>{3, -4, 5}));
  EXPECT_EQ(*d.dtype, DType::kF64);
  EXPECT_EQ(values<double>(d), (std::vector<double>{0.5, -2.25}));
  EXPECT_TRUE(e.defined());
  EXPECT_EQ(e.shape, std::vector<int64_t>{0});
}

}  // namespace
