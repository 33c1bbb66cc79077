/*
 * Carries out the resident preset's program on a simulated device each time a run is posted.
 * residentRunHook wraps the service and the input shape in a RunHook; for a device id it reads the
 * INITSTART at IMEM offset 0, follows the address it encodes to the program stream, and takes the
 * input address from that stream's words 1–2 and the output address from words 3–4.
 * runResidentCore then reads input.elements values (bytes widened to float, or float32), adds the
 * constant to each and writes them back as float32. Addresses at or above kCmaBase are read from
 * DDR, lower ones from the IMEM region; every write goes to DDR.
 */
#include "usb_service_sim/resident_program.h"

#include <cstring>
#include <vector>

namespace vantorel::usb_sim {

namespace {

// Word 0 of both the INITSTART and the program stream must equal this, or the run changes no
// memory.
constexpr uint64_t kStartMarker = 27ull << 58;
// The IMEM region's tag in on-chip writes; the INITSTART lies at its start.
constexpr uint32_t kImemTag = 1;
// Bits cleared from an on-chip address before it is read, leaving the offset within the IMEM
// region.
constexpr uint64_t kRegionKeyMask = 0xffff00000;

// The 40-bit address that words `low` and `low + 1` of a stream encode.
uint64_t addressAt(const std::vector<uint64_t>& words, size_t low) {
  // Low 32 bits from the first word, bits 32–39 from the second's low byte: words 0x12345678 and
  // 0x1AB give 0xAB12345678.
  return (words[low] & 0xffffffffull) | ((words[low + 1] & 0xffull) << 32);
}

}  // namespace

bool runResidentCore(uint64_t imemBase, float constant, const ResidentInput& input, const MemoryRead& read,
                     const MemoryWrite& write) {
  std::vector<uint64_t> initStart(4);
  read(imemBase, initStart.data(), initStart.size() * sizeof(uint64_t));
  // A missing INITSTART returns false before anything is read from the input or written.
  if (initStart[0] != kStartMarker) return false;
  std::vector<uint64_t> program(6);
  read(addressAt(initStart, 1), program.data(), program.size() * sizeof(uint64_t));
  if (program[0] != kStartMarker) return false;
  const uint64_t from = addressAt(program, 1), to = addressAt(program, 3);
  std::vector<float> values(input.elements);
  if (input.isFloat) {
    read(from, values.data(), values.size() * sizeof(float));
  } else {
    std::vector<uint8_t> bytes(input.elements);
    read(from, bytes.data(), bytes.size());
    // Each byte converts exactly, so input 255 becomes 255.0f and, with a constant of 1, writes
    // 256.0f.
    for (size_t i = 0; i < bytes.size(); ++i) values[i] = bytes[i];
  }
  for (float& value : values) value += constant;
  // The output is always float32, even for uint8 input: H*W*C*4 bytes go to `to`.
  write(to, values.data(), values.size() * sizeof(float));
  return true;
}

RunHook residentRunHook(SimulatedUsbService& service, ResidentInput input) {
  return [&service, input](uint32_t id) {
    const auto read = [&](uint64_t address, void* destination, uint64_t size) {
      const std::vector<uint8_t> bytes = address >= kCmaBase
                                             ? service.peekDdr(id, address, size)
                                             : service.peekOnChip(id, kImemTag, address & ~kRegionKeyMask, size);
      std::memcpy(destination, bytes.data(), size);
    };
    const auto write = [&](uint64_t address, const void* source, uint64_t size) {
      const auto* bytes = static_cast<const uint8_t*>(source);
      service.pokeDdr(id, address, std::vector<uint8_t>(bytes, bytes + size));
    };
    runResidentCore(0, kCore0Constant, input, read, write);
  };
}

}  // namespace vantorel::usb_sim
