#pragma once

// Ready-made models: what zftgen writes and what tests start from. Each throws
// std::invalid_argument for a version it has no form of.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zft/writer/model_spec.h"

namespace vantorel::zft::writer {

// The smallest model that model creation accepts and every device of its
// target launches, at 0x60000, 0x70000 or 0x70001: input and output on Core0
// and an IMEM image. For a QUENDAL device (codes 0, 2, 4, 5, 7), which moves a
// fixed-address model's memory area where it has room, also a DDR section
// (type 8) 0x2000 above the input, so that the area runs from the input to
// that section's end. The area of an ORVIX file holds its input and output
// alone: a second model of the file goes to another core or is refused.
ModelSpec minimalModel(uint32_t version, uint32_t target_device = 3);

// The minimal model with a model-description document: one NPU layer from
// input "image" to output "scores", both of shape [1, 4, 4, 3].
ModelSpec describedModel(uint32_t version, uint32_t target_device = 3);
// A relocatable model, at 0x70000 or 0x70001: the minimal model's bundle
// with its input and output in activation blocks (types 1 and 2), a program
// (section type 16) in a private block, weights (type 17) in a shared block
// (type 5), RMEM ids of types 16 and 17, and two relocation records, one for
// the program and one for Core0's IMEM image. Values in
// tests/zft/fixtures/README.md.
ModelSpec relocatableModel(uint32_t version, uint32_t target_device = 3);

// The changes of the resident preset; the default is none.
struct ResidentOptions {
  // The input's and the output's extents.
  uint32_t height = 4;
  uint32_t width = 4;
  uint32_t channel = 3;
  // The input takes float32 (NPU type Float32) instead of uint8 (NPU type Uint8).
  bool floatInput = false;
};

// A relocatable model whose input and output are laid out as is (layout kind
// 5), input NPU type Uint8 (or Float32), output Float32, in activation blocks
// (types 1 and 2). The bundle's INITSTART (section type 5) at Core0's IMEM
// base holds the address of its program (section type 16, a private block) in
// words 1 (bits 0-31) and 2 (bits 32-39), named by the record of the IMEM
// image; the program holds the input's address the same way in words 1 and
// 2 and the output's in words 3 and 4, named by the program's record. No RMEM
// ids. At 0x70000 or 0x70001.
ModelSpec residentModel(uint32_t version, uint32_t target_device = 3, const ResidentOptions& options = {});

// The minimal model with its output at the input's address and with the
// input's designation: a card that runs no program hands back, as the output,
// what was uploaded as the input. Versions as the minimal model.
ModelSpec echoModel(uint32_t version, uint32_t target_device = 3);

// The echo model whose input takes uint8 only. The runtime moves uint8 to the
// card's int8 by subtracting 128, so the float output is the input minus 128.
ModelSpec echoUint8Model(uint32_t version, uint32_t target_device = 3);

// Variants with host layers after the echo model's bundle, which runs as NPU
// layer "npu" from input "image" [1, 4, 4, 3] to "feat". Versions as the echo
// model.
//   cpu-offload: "centered" = feat - [1, 2, 3] (SubConstant); "w" [3, 8] =
//   ((5i + 3j) mod 7 - 3) / 8 (InputConstant); "mm" = centered x w (MatMul);
//   "logits" = mm + j / 64 (AddingConstant); outputs "probs" = Softmax(logits,
//   -1) and "classes" = ArgMax(logits, -1, keepdims false). Each tensor is
//   freed after its last reader.
ModelSpec cpuOffloadModel(uint32_t version, uint32_t target_device = 3);
//   cpu-alias: outputs "table" (InputConstant [1, 2, 3, 4]), "same" (Input of
//   "image"), "feat" and "copy" (Cast of "feat" to float32): outputs that share
//   storage with a constant, a model input or each other.
ModelSpec cpuAliasModel(uint32_t version, uint32_t target_device = 3);
//   cpu-index-refusal: output "picked" (GatherConstant of "feat" along axis 1
//   at index 7, which its extent of 4 does not hold): every request fails.
ModelSpec cpuIndexRefusalModel(uint32_t version, uint32_t target_device = 3);
//   cpu-nn: "resized" = linear Resize of feat to [1, 6, 6, 3]; "pooled" =
//   average Pooling of resized (NHWC, 2 x 2, stride 2, one column of zeros
//   west and east, padding included) [1, 3, 4, 3]; "mean" = ReduceMean of
//   pooled over axes 2 then 1 without keep_dims [1, 3]. Outputs "resized" and
//   "mean".
ModelSpec cpuNnModel(uint32_t version, uint32_t target_device = 3);

// Three NPU-only variants, one bundle each (bundle i's input at
// 0x800000000 + i * 0x10000, its output 0x8000 above, its DDR section, where
// the minimal model has one, 0xA000 above), all Single on Core0,
// input "image" and output "scores" with 64 NPU channels:
//   variant 0: [1, 4, 4, 3], scales 1 (input) and 2 (output);
//   variant 1: [1, -1, 8, 3] (any height) over a bundle of (4, 8, 3), scales 0.5 and 4;
//   variant 2: the three-dimensional source shape [8, 16, 3], scales 0.25 and 8.
// Versions as the minimal model.
ModelSpec variantsModel(uint32_t version, uint32_t target_device = 3);

// Every record kind of the version once or more: every word is new, every list
// holds two or more entries (one only where the format allows no more) and
// every flag is set.
ModelSpec allFieldsModel(uint32_t version, uint32_t target_device = 3);

// `tag` repeated to the given length: payloads that show where they came from.
std::vector<uint8_t> fixturePayload(const std::string& tag, size_t length);

}  // namespace vantorel::zft::writer

namespace vantorel::zft::writer {

// The changes of the multicore preset's variants; the default is none.
struct MulticoreOptions {
  // Multi mode over both clusters: I/O on every local core, the program on
  // each cluster's GlobalCore, instead of Single on the eight local cores.
  bool multi = false;
  // The RMEM id takes type 14 (the slot offset goes with the start of each
  // run) instead of 13 (the slot offset is written into RMEM).
  bool startValue = false;
  // The bundle kind word: 0 runs once per task, 1 and 5 run once per
  // sequence step (5 backwards).
  uint32_t bundleKind = 0;
  // The program image comes as an IMEM_INIT section (type 4), which the core
  // runs to fill its own IMEM, instead of an IMEM image (type 0).
  bool imemInit = false;
  // Target quendal-rb (code 4), whose one core is Core0 of Cluster0.
  bool quendalRb = false;
};

// The minimal model's layout repeated on Core0 to Core3 of both clusters of
// orvix-rb (code 3), Single mode, at 0x70000 or 0x70001. Relative to each
// core's DDR base: input at 0, output at 0x1000, weights (type 17) at 0x2000,
// a DDR section (type 8) at 0x5000; an IMEM image (type 0) at each core's
// IMEM; one RMEM id of type 13, id 0, so there are two activation slots, the
// second 0x3000 above the first. Values in tests/zft/fixtures/README.md.
ModelSpec multicoreModel(uint32_t version, const MulticoreOptions& options = {});

}  // namespace vantorel::zft::writer

namespace vantorel::zft::writer {

struct KvCacheOptions {
  // Bytes of one batch slot of the first cache.
  uint64_t mainCacheBytes = 4096;
};

// The echo model (its cache granule is the hardware's channel block, 64: these
// versions write no channel-block word) with two KV caches on Core0 of
// Cluster0: "kv_main" (Default, `mainCacheBytes`) and "kv_tail"
// (FixedTailCache, 1024 bytes), two batch slots each, at 0x800010000 and
// after, inside the model's area (a DDR section of type 8 follows them). A
// cached fixed sequence length (maximum cache size 128, batch 2) whose cache
// RMEM id is word 0 (type 2); RMEM ids of types 3 to 10 at words 1 to 8; a
// section of type 7 at Core0's IMEM whose payload starts "REARRANGE".
// Versions as the minimal model.
ModelSpec kvCacheModel(uint32_t version, const KvCacheOptions& options = {});

}  // namespace vantorel::zft::writer

namespace vantorel::zft::writer {

struct GcOptions {
  // Both clusters of orvix-rb instead of Cluster0 only.
  uint32_t clusters = 1;
  // Adds an RMEM id of type 13 (word 4): two activation slots; the DDR
  // section moves from 0x5000 to 0x7000 above each core's base, clear of them.
  bool slotOffset = false;
  // With slotOffset: the DDR section at 0x2800 instead, so the model's
  // sections end below the second slot's areas of both bundles.
  bool sectionBelowSlots = false;
};

// The GC executor ABI of the gc preset as the launch prints it: compact JSON,
// keys in byte order. Op in bits 0-7 of word 0; "size", "count" and
// "start_info_idx" in bits 8-31, "core" in 8-15; "dram_offset" and "src" in
// word 1, "dst" in word 2, COPY_DATA's "size" in word 3; the run ops take 2
// words, COPY_DATA 4, the others 1. Chunks of 6 words, a start-info block of
// 8 words, addresses shifted by 4; the start record at RMEM word 8.
extern const char* const kGcAbiText;

// Two Single bundles on Core0 to Core3 of Cluster0 of orvix-rb (both
// clusters with `clusters` 2), each with the multicore preset's I/O and an
// INITSTART image (section type 5) at every core's IMEM: start marker, one
// value and id word per RMEM id, end marker. RMEM ids of types 15, 18, 20
// and 21 at words 0 to 3. "@MMA": "image" -> npu_0 -> "mid" -> npu_1 ->
// "scores", supportBatchLLM. "@GCX": a 256-byte executor and kGcAbiText as
// MessagePack. At 0x70001.
ModelSpec gcModel(uint32_t version, const GcOptions& options = {});

}  // namespace vantorel::zft::writer
