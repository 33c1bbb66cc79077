// Runs one model synchronously through the public API: opens the first
// accelerator, creates and launches the model, feeds one float32 input of the
// model's input shape (batch 1) and prints what comes back, then times 100
// more requests.
//
//   infer_sync [--echo] MODEL
//
// With --echo the model is expected to hand its input back quantised to int8
// with scale 1, and every output value is checked against that. Exit status 0
// on success, 1 on any failure (the status name is printed), 2 for bad usage.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nqruntime/nqruntime.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int fail(const char* step, StatusCode status) {
  std::fprintf(stderr, "%s failed: %s\n", step, statusCodeToString(status).c_str());
  return 1;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + ")";
}

// What an NPU of int8 inputs with scale 1 makes of a value: rounded half up, clipped.
float roundedToInt8(float x) { return std::clamp(std::floor(x + 0.5f), -128.0f, 127.0f); }

}  // namespace

int main(int argc, char** argv) {
  bool echo = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--echo") == 0) {
      echo = true;
    } else if (path.empty()) {
      path = argv[i];
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: infer_sync [--echo] MODEL\n");
    return 2;
  }

  StatusCode status = StatusCode::OK;
  std::unique_ptr<Accelerator> accelerator = Accelerator::create("auto", status);
  if (status != StatusCode::OK) return fail("opening the accelerator", status);
  std::printf("device: %s\n", accelerator->getDeviceName().c_str());

  Clock::time_point start = Clock::now();
  std::unique_ptr<Model> model = Model::create(path, status);
  if (status != StatusCode::OK) return fail("create", status);
  const double createMs = millisecondsSince(start);

  start = Clock::now();
  status = model->launch(*accelerator);
  if (status != StatusCode::OK) return fail("launch", status);
  const double launchMs = millisecondsSince(start);

  // The model's first input shape with a leading 1, filled row-major with 6.5 i - 150.
  std::vector<int64_t> shape = model->getModelInputShape().at(0);
  shape.insert(shape.begin(), 1);
  NDArray<float> input(shape, status);
  if (status != StatusCode::OK) return fail("allocating the input", status);
  for (int64_t i = 0; i < input.size(); ++i) input.data()[i] = 6.5f * static_cast<float>(i) - 150.0f;
  const std::vector<NDArray<float>> inputs{input};

  start = Clock::now();
  std::vector<NDArray<float>> outputs = model->infer(inputs, status);
  if (status != StatusCode::OK) return fail("inference", status);
  const double firstMs = millisecondsSince(start);

  for (size_t o = 0; o < outputs.size(); ++o) {
    const NDArray<float>& output = outputs[o];
    double sum = 0.0;
    for (int64_t i = 0; i < output.size(); ++i) sum += output.data()[i];
    std::printf("output %zu: %s, sum %.1f\n", o, shapeText(output.shape()).c_str(), sum);
  }

  if (echo) {
    const NDArray<float>* output = outputs.empty() ? nullptr : &outputs[0];
    const int64_t count = input.size();
    int64_t equal = 0;
    if (output != nullptr && output->size() == count) {
      for (int64_t i = 0; i < count; ++i) equal += output->data()[i] == roundedToInt8(input.data()[i]) ? 1 : 0;
    }
    std::printf("check: %lld of %lld values equal the input rounded to the int8 range\n",
                static_cast<long long>(equal), static_cast<long long>(count));
    if (equal != count) return 1;
  }

  constexpr int kRuns = 100;
  start = Clock::now();
  for (int run = 0; run < kRuns; ++run) {
    status = model->infer(inputs, outputs);
    if (status != StatusCode::OK) return fail("inference", status);
  }
  const double meanMs = millisecondsSince(start) / kRuns;
  std::printf("times (ms): create %.3f, launch %.3f, first inference %.3f, mean of %d %.3f\n", createMs, launchMs,
              firstMs, kRuns, meanMs);

  status = model->dispose();
  if (status != StatusCode::OK) return fail("dispose", status);
  return 0;
}
