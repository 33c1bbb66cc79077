#include "vcommon/checksum64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorel::vcommon {

namespace {

constexpr uint64_t kPrime32_1 = 0x9E3779B1U;
constexpr uint64_t kPrime32_2 = 0x85EBCA77U;
constexpr uint64_t kPrime32_3 = 0xC2B2AE3DU;
constexpr uint64_t kPrime64_1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime64_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime64_3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime64_4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime64_5 = 0x27D4EB2F165667C5ULL;

// Stripes between two mixes of the lanes: one key word further for each.
constexpr size_t kStripesPerBlock = 16;
constexpr size_t kKeyWords = kStripesPerBlock + Checksum64::kLanes + Checksum64::kLanes;

// The key: words of a splitmix64 sequence, the same on every machine.
constexpr std::array<uint64_t, kKeyWords> makeKey() {
  std::array<uint64_t, kKeyWords> key{};
  uint64_t state = 0x6e71636865636b73ULL;
  for (uint64_t& word : key) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    word = z ^ (z >> 31);
  }
  return key;
}
constexpr std::array<uint64_t, kKeyWords> kKey = makeKey();
// The words that mix the lanes at the end of a block, and those that fold them at the end.
constexpr const uint64_t* kMixKey = kKey.data() + kStripesPerBlock;
constexpr const uint64_t* kFoldKey = kKey.data() + kStripesPerBlock + Checksum64::kLanes;

#if defined(__SSE2__)

// Each 128-bit register holds two lanes.
void stripes(uint64_t* lanes, const uint8_t* data, size_t count, size_t& inBlock) {
  __m128i acc[4];
  for (int i = 0; i < 4; ++i) acc[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes) + i);
  const __m128i prime = _mm_set1_epi32(static_cast<int>(kPrime32_1));
  for (size_t s = 0; s < count; ++s, data += Checksum64::kStripe) {
    const auto* key = reinterpret_cast<const __m128i*>(kKey.data() + inBlock);
    for (int i = 0; i < 4; ++i) {
      const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i);
      const __m128i keyed = _mm_xor_si128(value, _mm_loadu_si128(key + i));
      // The low half of each keyed word times its high half; each word also
      // goes to the other lane of its pair.
      const __m128i product = _mm_mul_epu32(keyed, _mm_shuffle_epi32(keyed, _MM_SHUFFLE(0, 3, 0, 1)));
      const __m128i swapped = _mm_shuffle_epi32(value, _MM_SHUFFLE(1, 0, 3, 2));
      acc[i] = _mm_add_epi64(acc[i], _mm_add_epi64(product, swapped));
    }
    if (++inBlock < kStripesPerBlock) continue;
    inBlock = 0;
    const auto* mix = reinterpret_cast<const __m128i*>(kMixKey);
    for (int i = 0; i < 4; ++i) {
      __m128i a = _mm_xor_si128(acc[i], _mm_srli_epi64(acc[i], 47));
      a = _mm_xor_si128(a, _mm_loadu_si128(mix + i));
      // Times a 32-bit prime, in two halves.
      const __m128i low = _mm_mul_epu32(a, prime);
      const __m128i high = _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), prime), 32);
      acc[i] = _mm_add_epi64(low, high);
    }
  }
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes) + i, acc[i]);
}

#else

// Little-endian loads: the checksum of a file is the same on every machine.
uint64_t load64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof(value));
  return std::endian::native == std::endian::little ? value : __builtin_bswap64(value);
}

void stripes(uint64_t* lanes, const uint8_t* data, size_t count, size_t& inBlock) {
  for (size_t s = 0; s < count; ++s, data += Checksum64::kStripe) {
    const uint64_t* key = kKey.data() + inBlock;
    for (size_t i = 0; i < Checksum64::kLanes; ++i) {
      const uint64_t value = load64(data + 8 * i);
      const uint64_t keyed = value ^ key[i];
      lanes[i ^ 1] += value;
      lanes[i] += (keyed & 0xFFFFFFFFU) * (keyed >> 32);
    }
    if (++inBlock < kStripesPerBlock) continue;
    inBlock = 0;
    for (size_t i = 0; i < Checksum64::kLanes; ++i) {
      const uint64_t a = lanes[i] ^ (lanes[i] >> 47) ^ kMixKey[i];
      lanes[i] = a * kPrime32_1;
    }
  }
}

#endif

uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

Checksum64::Checksum64()
    : lanes_{kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3, kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1} {}

void Checksum64::consume(const uint8_t* data, size_t count) { stripes(lanes_, data, count, stripesInBlock_); }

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
    consume(pending_, 1);
    pendingSize_ = 0;
  }
  const size_t whole = size / kStripe;
  consume(bytes, whole);
  pendingSize_ = size - whole * kStripe;
  if (pendingSize_ > 0) std::memcpy(pending_, bytes + whole * kStripe, pendingSize_);
}

uint64_t Checksum64::digest() const {
  uint64_t lanes[kLanes];
  std::copy(std::begin(lanes_), std::end(lanes_), lanes);
  if (pendingSize_ > 0) {
    // The last stripe padded with zeros; the length tells it from a longer stream.
    uint8_t last[kStripe] = {};
    std::memcpy(last, pending_, pendingSize_);
    size_t inBlock = stripesInBlock_;
    stripes(lanes, last, 1, inBlock);
  }
  uint64_t hash = total_ * kPrime64_1;
  for (size_t i = 0; i < kLanes; i += 2) hash += fold(lanes[i] ^ kFoldKey[i], lanes[i + 1] ^ kFoldKey[i + 1]);
  hash ^= hash >> 37;
  hash *= kPrime64_3;
  hash ^= hash >> 32;
  return hash;
}

uint64_t Checksum64::of(const void* data, size_t size) {
  Checksum64 checksum;
  checksum.update(data, size);
  return checksum.digest();
}

}  // namespace vantorel::vcommon
