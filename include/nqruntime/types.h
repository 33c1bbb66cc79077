#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

enum class CoreMode : uint8_t { Single = 0, Multi = 1, Global = 2, Global4 = 3, Global8 = 4, Auto = 14, Error = 15 };

enum class Cluster : int32_t { Cluster0 = 0x10000, Cluster1 = 0x20000, Error = 0x7fff0000 };

enum class Core : int32_t {
  Core0 = 1,
  Core1 = 2,
  Core2 = 3,
  Core3 = 4,
  All = 0xfffc,
  GlobalCore = 0xfffe,
  Error = 0xffff
};

enum class CoreAllocationPolicy : int32_t { Auto = 0, Manual = 1 };

enum class DataType : uint8_t { Float32 = 0, Float16 = 1, Int8 = 2, Uint8 = 3, BInt16 = 4, Error = 15 };

enum class CacheType : uint8_t { Default = 0, Batch = 1, FixedTailCache = 2, Error = 15 };

// Numbered like the logging library's levels so a value passes through unchanged.
enum class LogLevel : int8_t { Debug = 1, Info = 2, Warn = 3, Err = 4, Fatal = 5, Off = 6 };

struct CoreId {
  Cluster cluster = Cluster::Error;
  Core core = Core::Error;

  friend bool operator==(const CoreId& a, const CoreId& b) { return a.cluster == b.cluster && a.core == b.core; }
  friend bool operator<(const CoreId& a, const CoreId& b) {
    if (a.cluster != b.cluster) return static_cast<int32_t>(a.cluster) < static_cast<int32_t>(b.cluster);
    return static_cast<int32_t>(a.core) < static_cast<int32_t>(b.core);
  }
};

// Device-layout extents of one model input or output. The size helpers wrap in
// 32 bits like the fields they multiply.
struct BufferInfo {
  uint32_t original_height = 0;
  uint32_t original_width = 0;
  uint32_t original_channel = 0;
  uint32_t reshaped_height = 0;
  uint32_t reshaped_width = 0;
  uint32_t reshaped_channel = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;
  uint32_t max_height = 0;
  uint32_t max_width = 0;
  uint32_t max_channel = 0;
  uint32_t max_cache_size = 0;

  uint32_t original_size() const { return original_height * original_width * original_channel; }
  uint32_t reshaped_size() const { return reshaped_height * reshaped_width * reshaped_channel; }
  uint32_t size() const { return height * width * channel; }
};

struct Scale {
  std::vector<float> scale_list;
  float scale = 0.0f;
  bool is_uniform = false;
  std::vector<int8_t> zero_points;
  int8_t zero_point = 0;
  bool is_asymmetric = false;

  // The caller keeps `i` below the number of channels.
  float operator[](int32_t i) const { return is_uniform ? scale : scale_list[static_cast<size_t>(i)]; }
};

struct CacheInfo {
  CacheType cache_type = CacheType::Error;
  std::string name;
  std::string layer_hash;
  uint64_t size = 0;
  uint64_t num_batches = 0;
};

struct BatchParam {
  int32_t sequence_length = 0;
  int32_t cache_size = 0;
  int32_t cache_id = 0;
};

// One host buffer in device layout; the memory pool owns the memory.
struct Buffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

}  // namespace vantorel
