#pragma once

// What the emulated card's sources share: reading and answering request
// records, and how its cores are numbered.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "platform/device_io.h"
#include "platform/pcie_records.h"

namespace vantorel::platform {

template <typename Record>
std::optional<Record> readRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof(Record)) return std::nullopt;
  Record record;
  std::memcpy(&record, bytes.data(), sizeof(Record));
  return record;
}

template <typename Record>
bool writeRecord(std::span<uint8_t> bytes, const Record& record) {
  if (bytes.size() < sizeof(Record)) return false;
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return true;
}

inline void fail(IoRequest& request) { request.complete(IoOutcome::Failed, 0); }

template <typename Record>
void reply(IoRequest& request, const Record& record) {
  if (writeRecord(request.output(), record)) {
    request.complete(IoOutcome::Ok, sizeof(Record));
  } else {
    fail(request);
  }
}

// A run reply is the request with bit 1 of its first byte telling the outcome.
inline void replyRun(IoRequest& request, PCIeRunRequest record, bool succeeded) {
  record.command = succeeded ? (record.command | kRunSucceeded) : (record.command & ~kRunSucceeded);
  reply(request, record);
}

// Cores are numbered cluster * 5 + bit, bit 4 being the cluster's global core.
inline constexpr int kBitsPerCluster = 5;
constexpr int coreIndex(int cluster, int bit) { return cluster * kBitsPerCluster + bit; }
constexpr bool validMasks(const std::array<uint8_t, 2>& masks) {
  return ((masks[0] | masks[1]) & ~kFullClusterMask) == 0;
}

template <typename Fn>
void forEachCore(const std::array<uint8_t, 2>& masks, Fn&& fn) {
  for (int cluster = 0; cluster < 2; ++cluster) {
    for (int bit = 0; bit < kBitsPerCluster; ++bit) {
      if ((masks[cluster] >> bit) & 1) fn(coreIndex(cluster, bit));
    }
  }
}

}  // namespace vantorel::platform
