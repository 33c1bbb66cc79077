#pragma once

// Model files of the echo bundle followed by host layers, written by the
// tests that watch what a request's host layers may do, and the child
// process those requests run in.

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cpuops/host_work.h"
#include "nq_test/sanitized.h"
#include "offload_fixture.h"

namespace facade_test {

// The echo model's NPU layer "npu" from "image" to "feat", then the host
// layers `add` writes; the model's outputs are `outputs`.
inline writer::ModelSpec withHostLayers(const std::function<void(writer::ModelDescDoc&)>& add,
                                        const std::vector<std::string>& outputs) {
  writer::ModelSpec spec = writer::echoModel(0x70000);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = outputs;
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"feat", {1, 4, 4, 3}}};
  for (const std::string& output : outputs) doc.shapes.emplace(output, std::vector<int64_t>{1});
  doc.addInputLayer("image");
  doc.addNPULayer("npu", {"image"}, {"feat"});
  add(doc);
  spec.metadata = {writer::metadatumOf(doc)};
  return spec;
}

inline writer::ModelSpec withHostLayers(const std::function<void(writer::ModelDescDoc&)>& add,
                                        const std::string& output) {
  return withHostLayers(add, std::vector<std::string>{output});
}

// A host layer holding `values` in `shape`.
inline void addConstant(writer::ModelDescDoc& doc, const std::string& name, const std::vector<double>& values,
                        const std::vector<int64_t>& shape) {
  doc.addCPULayer(name, "InputConstant", {}, shape, {{"constant", values}, {"constant_shape", shape}});
}

// `count` boxes that all overlap wholly, each with the score 1: with an
// overlap threshold above 1 none suppresses another, so every pair is compared.
inline writer::ModelSpec manyBoxes(int64_t count) {
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addConstant(doc, "box", {0, 0, 1, 1}, {1, 1, 4});
        addConstant(doc, "box_extents", {1, static_cast<double>(count), 4}, {3});
        addConstant(doc, "score", {1}, {1, 1, 1});
        addConstant(doc, "score_extents", {1, 1, static_cast<double>(count)}, {3});
        doc.addCPULayer("boxes", "Expand", {"box", "box_extents"}, {1});
        doc.addCPULayer("scores", "Expand", {"score", "score_extents"}, {1});
        doc.addCPULayer("last", "NMS", {"boxes", "scores"}, {1},
                        {{"max_output", 0}, {"iou_thres", 1.5}, {"score_thres", -99999.0}, {"is_center", false}});
      },
      "last");
}

using AddLayer = std::function<void(writer::ModelDescDoc&, const std::string&)>;

// A one constant expanded to `extents` ("wide"), then `layers` host layers
// "l0", "l1", ... that `add` writes; the model's output is the last.
inline writer::ModelSpec overWideView(const std::vector<double>& extents, int layers, const AddLayer& add) {
  return withHostLayers(
      [&](writer::ModelDescDoc& doc) {
        addConstant(doc, "one", {1}, std::vector<int64_t>(extents.size(), 1));
        addConstant(doc, "extents", extents, {static_cast<int64_t>(extents.size())});
        doc.addCPULayer("wide", "Expand", {"one", "extents"}, {1});
        for (int i = 0; i < layers; ++i) add(doc, "l" + std::to_string(i));
      },
      "l" + std::to_string(layers - 1));
}

// `tuples` index tuples of one entry each, all 1, as a [tuples, 1] view.
inline void addTuples(writer::ModelDescDoc& doc, double tuples) {
  addConstant(doc, "data", {1, 2, 3, 4}, {4});
  addConstant(doc, "tuple", {1}, {1, 1});
  addConstant(doc, "tuple_extents", {tuples, 1}, {2});
  doc.addCPULayer("tuples", "Expand", {"tuple", "tuple_extents"}, {1});
}

// `layers` layers that each add 1 to the one before, from a view of ones of
// `extents`: every layer makes a tensor of its own, and the last holds
// layers + 1. With `namesStillRead` the first and the last name their own
// result in removeActList, which the next layer and the model's output
// still read.
inline writer::ModelSpec chainOfAdds(const std::vector<double>& extents, int layers, bool namesStillRead = false) {
  return overWideView(extents, layers, [=](writer::ModelDescDoc& doc, const std::string& name) {
    const std::string last = "l" + std::to_string(layers - 1);
    const std::vector<std::string> removed =
        namesStillRead && (name == "l0" || name == last) ? std::vector<std::string>{name} : std::vector<std::string>{};
    const std::string input = name == "l0" ? "wide" : "l" + std::to_string(std::stoi(name.substr(1)) - 1);
    doc.addCPULayer(name, "AddingConstant", {input}, {1}, {{"constant", {1.0}}}, removed);
  });
}

// The bytes a request's host layers may hold in a child that confines its
// memory: the default, except under the sanitizers, where CI's
// max_allocation_size_mb aborts any allocation over 256 MiB, so a request
// there is held to less than that and a layer ends on bytes instead.
inline constexpr int64_t kConfinedHeldBytes = NQ_TEST_SANITIZED ? int64_t{1} << 27 : int64_t{1} << 31;
// The work a request's host layers may do where a test confines it: the
// default, except under the sanitizers, whose checks make every loop several
// times slower, so a request there is held to half of it and a case the
// meter ends on work ends there in some of the time it takes elsewhere.
inline constexpr int64_t kConfinedWork = NQ_TEST_SANITIZED ? int64_t{1} << 30 : INT64_MAX;

// Holds the requests of this process to kConfinedWork.
inline void confineWork() {
  vantorel::HostRequestBounds bounds = vantorel::hostRequestBounds();
  bounds.work = std::min(bounds.work, kConfinedWork);
  vantorel::setHostRequestBounds(bounds);
}

// In a child: memory confined to `bytes` of address space where that is
// meaningful (the sanitizers reserve terabytes of it for their shadow memory),
// and a request's host tensors to kConfinedHeldBytes.
inline void confineMemory(uint64_t bytes) {
  if (!NQ_TEST_SANITIZED) {
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::perror("setrlimit");
  }
  vantorel::HostRequestBounds bounds = vantorel::hostRequestBounds();
  bounds.heldBytes = std::min(bounds.heldBytes, kConfinedHeldBytes);
  vantorel::setHostRequestBounds(bounds);
}

}  // namespace facade_test
