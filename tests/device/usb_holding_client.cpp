// usb_holding_client: another client process of a USB device, holding what
// the service hands out.
//   usb_holding_client <prefix> hold <bytes> <exit|stay>
//     Opens device 0 of the service on <prefix>, allocates <bytes> of model
//     memory in blocks of at most 1 GiB, locks core 0, and sends one more lock
//     from another thread, which the service holds back behind its own. Prints
//     "held", then ends with _exit(4) (exit) or stays until it is killed (stay).
//   usb_holding_client <prefix> read
//     Opens device 0, writes and reads back 4 KiB of model memory, prints
//     "read" (or "failed"), then stays idle until it is killed.
//   usb_holding_client <prefix> fill <bytes>
//     Opens device 0, allocates <bytes> of model memory in blocks of at most
//     1 GiB and writes every byte of it, prints "filled", then stays idle
//     until it is killed.
// Exits 1 when the device does not open or a step fails before the print.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "device/quendal_device.h"
#include "platform/name_prefix.h"

namespace {

using vantorel::CoreId;
using vantorel::CoreMode;
using vantorel::QuendalDevice;
using vantorel::StatusCode;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr CoreId kCore0{vantorel::Cluster::Cluster0, vantorel::Core::Core0};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

[[noreturn]] void stayUntilKilled() {
  for (;;) ::pause();
}

int hold(QuendalDevice& device, uint64_t bytes, bool exitAfter) {
  for (uint64_t left = bytes; left > 0;) {
    const uint64_t piece = std::min(left, kGiB);
    uint64_t address = 0;
    if (device.allocateModelMemory(piece, &address, 0) != StatusCode::OK) return 1;
    left -= piece;
  }
  CoreId locked;
  if (device.lockCore({kCore0}, &locked, CoreMode::Single, nullptr, nullptr) != StatusCode::OK) return 1;
  // Its lock request waits in the service for the core this process holds.
  std::thread([&device] {
    CoreId again;
    device.lockCore({kCore0}, &again, CoreMode::Single, nullptr, nullptr);
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  say("held");
  if (exitAfter) ::_exit(4);
  stayUntilKilled();
}

int readOnce(QuendalDevice& device) {
  constexpr uint64_t kSize = 4096;
  uint64_t block = 0;
  if (device.allocateModelMemory(kSize, &block, 0) != StatusCode::OK) return 1;
  std::vector<uint8_t> data(kSize, 0x5a);
  std::vector<uint8_t> back(kSize);
  const bool ok = device.writeMemoryBuffer(block, 0, kSize, data.data()) == kSize &&
                  device.readMemoryBuffer(block, 0, kSize, back.data()) == kSize && back == data;
  say(ok ? "read" : "failed");
  stayUntilKilled();
}

int fill(QuendalDevice& device, uint64_t bytes) {
  // Written from one buffer of 16 MiB, well below any allocation bound of the sanitizers.
  constexpr uint64_t kPiece = uint64_t{16} << 20;
  const std::vector<uint8_t> data(kPiece, 0x3c);
  for (uint64_t left = bytes; left > 0;) {
    const uint64_t size = std::min(left, kGiB);
    uint64_t address = 0;
    if (device.allocateModelMemory(size, &address, 0) != StatusCode::OK) return 1;
    for (uint64_t done = 0; done < size;) {
      const uint64_t piece = std::min(size - done, kPiece);
      if (device.writeMemoryBuffer(address, done, piece, data.data()) != piece) return 1;
      done += piece;
    }
    left -= size;
  }
  say("filled");
  stayUntilKilled();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  const bool holding = mode == "hold" && argc == 5;
  const bool filling = mode == "fill" && argc == 4;
  if (!holding && !filling && !(mode == "read" && argc == 3)) {
    std::fprintf(stderr,
                 "usage: usb_holding_client <prefix> hold <bytes> <exit|stay> | <prefix> read | <prefix> fill <bytes>\n");
    return 2;
  }
  vantorel::platform::setPlatformNamePrefixOverride(std::string(argv[1]));
  QuendalDevice device(0, true);
  if (device.client() == nullptr) return 1;
  if (holding) return hold(device, std::strtoull(argv[3], nullptr, 10), std::string(argv[4]) == "exit");
  if (filling) return fill(device, std::strtoull(argv[3], nullptr, 10));
  return readOnce(device);
}
