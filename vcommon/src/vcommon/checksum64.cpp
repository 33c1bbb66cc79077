#include "vcommon/checksum64.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantorel::vcommon {

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

// Little-endian loads: the checksum of a file is the same on every machine.
uint64_t load64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof(value));
  return std::endian::native == std::endian::little ? value : __builtin_bswap64(value);
}

uint32_t load32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return std::endian::native == std::endian::little ? value : __builtin_bswap32(value);
}

uint64_t round(uint64_t lane, uint64_t input) { return std::rotl(lane + input * kPrime2, 31) * kPrime1; }

uint64_t merge(uint64_t hash, uint64_t lane) { return (hash ^ round(0, lane)) * kPrime1 + kPrime4; }

// Four lanes over whole stripes of `size` bytes; returns the bytes consumed.
size_t consumeStripes(uint64_t (&lanes)[4], const uint8_t* data, size_t size) {
  uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
  size_t done = 0;
  for (; size - done >= 32; done += 32) {
    a = round(a, load64(data + done));
    b = round(b, load64(data + done + 8));
    c = round(c, load64(data + done + 16));
    d = round(d, load64(data + done + 24));
  }
  lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
  return done;
}

}  // namespace

void Checksum64::update(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  total_ += size;
  if (pendingSize_ > 0) {
    const size_t taken = std::min(size, kStripe - pendingSize_);
    std::memcpy(pending_ + pendingSize_, bytes, taken);
    pendingSize_ += taken;
    bytes += taken;
    size -= taken;
    if (pendingSize_ < kStripe) return;
    consumeStripes(lanes_, pending_, kStripe);
    pendingSize_ = 0;
  }
  const size_t done = consumeStripes(lanes_, bytes, size);
  if (done < size) std::memcpy(pending_, bytes + done, size - done);
  pendingSize_ = size - done;
}

uint64_t Checksum64::digest() const {
  uint64_t hash;
  if (total_ >= kStripe) {
    hash = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
    for (const uint64_t lane : lanes_) hash = merge(hash, lane);
  } else {
    hash = kPrime5;  // seed 0
  }
  hash += total_;
  const uint8_t* p = pending_;
  size_t left = pendingSize_;
  for (; left >= 8; p += 8, left -= 8) hash = std::rotl(hash ^ round(0, load64(p)), 27) * kPrime1 + kPrime4;
  if (left >= 4) {
    hash = std::rotl(hash ^ (uint64_t{load32(p)} * kPrime1), 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) hash = std::rotl(hash ^ (*p * kPrime5), 11) * kPrime1;
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

uint64_t Checksum64::of(const void* data, size_t size) {
  Checksum64 checksum;
  checksum.update(data, size);
  return checksum.digest();
}

}  // namespace vantorel::vcommon
