// usb_onchip_writer: another process writing on-chip memory of a USB device.
//   usb_onchip_writer <prefix> <writer> <writes> <size>
// Opens device 0 of the service on <prefix> and writes <writes> patterns of
// <size> bytes, round k at offset (writer * writes + k) * size of the WMEM of
// core 0. Prints one character per write, '1' when it reported success and
// '0' when it failed, then a newline; exits 1 when the device does not open.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/quendal_device.h"
#include "platform/name_prefix.h"
#include "usb_writer_pattern.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: usb_onchip_writer <prefix> <writer> <writes> <size>\n");
    return 2;
  }
  vantorel::platform::setPlatformNamePrefixOverride(std::string(argv[1]));
  const int writer = std::atoi(argv[2]);
  const int writes = std::atoi(argv[3]);
  const auto size = static_cast<size_t>(std::atol(argv[4]));
  vantorel::QuendalDevice device(0, true);
  if (device.client() == nullptr) return 1;
  std::string results;
  for (int round = 0; round < writes; ++round) {
    const auto data = vantorel::usb_test::writerPattern(size, writer, round);
    const uint64_t offset = (uint64_t(writer) * writes + round) * size;
    results += device.writeMemoryBuffer(0x100b00000, offset, size, data.data()) == size ? '1' : '0';
  }
  std::printf("%s\n", results.c_str());
  return 0;
}
