#pragma once

// A client of the simulated service that speaks the device pipe's protocol
// itself, one request at a time, as any program on the machine may: tests
// use it for what the runtime's client never asks.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/quendal_client.h"
#include "platform/message_pipe.h"

namespace vantorel::usb_test {

class RawClient {
 public:
  // A reply is at most a request's longest payload.
  static constexpr size_t kLongestReply = 0x4000;

  // Connects to the pipe of device `deviceName` of the service on `prefix`.
  RawClient(const std::string& prefix, const std::string& deviceName) {
    int error = 0;
    platform::MessagePipe::connect(platform::quendalDevicePipeName(prefix, deviceName), pipe_, error);
  }

  bool connected() const { return pipe_.valid(); }
  void close() { pipe_.close(); }

  // Sends the request: its code, then `size` bytes of record.
  bool send(uint32_t code, const void* record, size_t size) {
    std::vector<uint8_t> message(4 + size);
    std::memcpy(message.data(), &code, 4);
    if (size > 0) std::memcpy(message.data() + 4, record, size);
    int error = 0;
    return pipe_.send(message.data(), message.size(), error);
  }
  // The next reply, or nothing when none came within `bound`.
  std::vector<uint8_t> receive(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::vector<uint8_t> reply(kLongestReply);
    size_t received = 0;
    int error = 0;
    if (pipe_.receiveWithin(reply.data(), reply.size(), received, error, bound.count()) != platform::PipeReceive::Complete) {
      received = 0;
    }
    reply.resize(received);
    return reply;
  }
  template <typename T>
  std::vector<uint8_t> exchange(uint32_t code, const T& record) {
    return send(code, &record, sizeof(T)) ? receive() : std::vector<uint8_t>{};
  }
  // The reply's first word: the acknowledgement of most requests; 0 when no reply came.
  template <typename T>
  uint32_t acknowledge(uint32_t code, const T& record) {
    const std::vector<uint8_t> reply = exchange(code, record);
    uint32_t word = 0;
    if (reply.size() >= 4) std::memcpy(&word, reply.data(), 4);
    return word;
  }

  // The block's address; 0 when none was given.
  uint64_t allocate(uint64_t size) {
    const std::vector<uint8_t> reply = exchange(quendal::IOC_ALLOC_CMA, QuendalAllocRequest{size, 0});
    QuendalAllocRequest answer{};
    if (reply.size() == sizeof(answer)) std::memcpy(&answer, reply.data(), sizeof(answer));
    return answer.address;
  }
  uint32_t free(uint64_t address) { return acknowledge(quendal::IOC_FREE_CMA, address); }
  uint32_t slot(uint64_t address) {
    const std::vector<uint8_t> reply = exchange(quendal::IOC_GET_SLOT_INDEX, QuendalSlotRequest{address, 0});
    QuendalSlotRequest answer{0, kQuendalNoFreeSlot};
    if (reply.size() == sizeof(answer)) std::memcpy(&answer, reply.data(), sizeof(answer));
    return answer.slot;
  }
  // IOC_WRITE_CMA or IOC_READ_CMA of the first `size` bytes of `block`, through the slot asked for it.
  uint32_t transfer(uint32_t code, uint64_t block, uint64_t size) {
    return acknowledge(code, QuendalTransferRequest{0, size, 0, block});
  }
  // The lock's token; 0 when the core was not granted.
  uint64_t lock() {
    const std::vector<uint8_t> reply = exchange(quendal::IOC_LOCK_CORE, QuendalLockRequest{0, 0, 0, 1});
    QuendalLockRequest answer{};
    if (reply.size() == sizeof(answer)) std::memcpy(&answer, reply.data(), sizeof(answer));
    return answer.token;
  }
  uint32_t unlock() { return acknowledge(quendal::IOC_UNLOCK_CORE, QuendalCoreRequest{0, 0}); }
  uint32_t post() { return acknowledge(quendal::IOC_POST_INFER, QuendalCoreRequest{0, 0}); }
  uint32_t wait(uint64_t timeoutMs) { return acknowledge(quendal::IOC_WAIT_DONE, QuendalWaitRequest{timeoutMs, 0, 0}); }

 private:
  platform::MessagePipe pipe_;
};

}  // namespace vantorel::usb_test
