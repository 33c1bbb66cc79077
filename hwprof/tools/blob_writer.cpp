/*
 * Serializes hardware descriptions into the byte layouts that the parsers read. BlobWriter appends
 * little-endian values to a growing vector and returns each value's start offset. The format
 * writers record the offsets of length and count fields in WrittenBlob so they can be found later.
 * writeTagged can leave out whole sections and appends a raw trailer, while the older formats are
 * always written in full.
 */
#include "blob_writer.h"

#include <algorithm>
#include <cstring>

namespace vantorel::hwprof::tools {

size_t BlobWriter::u8(uint8_t value) {
  bytes_.push_back(value);
  return bytes_.size() - 1;
}

size_t BlobWriter::u32(uint32_t value) {
  const size_t at = bytes_.size();
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return at;
}

// Low 32 bits first, then high, which matches eight little-endian bytes; returns the offset of the
// low word.
size_t BlobWriter::u64(uint64_t value) {
  const size_t at = u32(static_cast<uint32_t>(value));
  u32(static_cast<uint32_t>(value >> 32));
  return at;
}

// Copies exactly four bytes from text with no terminator, so text must hold at least four bytes.
size_t BlobWriter::tag(const char* text) { return raw(text, 4); }

// Returns the offset of the length word, which is what count records point at.
size_t BlobWriter::lengthPrefixed(const std::string& text) {
  const size_t at = u32(static_cast<uint32_t>(text.size()));
  raw(text.data(), text.size());
  return at;
}

size_t BlobWriter::raw(const void* data, size_t size) {
  const size_t at = bytes_.size();
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  return at;
}

// Overwrites four bytes already written; at() throws std::out_of_range if offset + 3 lies past the
// end, rather than growing the vector.
void BlobWriter::patchU32(size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes_.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

namespace {

// Each name is length-prefixed, and the three length offsets are recorded in order.
void writeNames(BlobWriter& w, const Names& names, std::vector<CountField>& counts) {
  counts.push_back({"vendor name length", w.lengthPrefixed(names.vendor)});
  counts.push_back({"spec name length", w.lengthPrefixed(names.spec)});
  counts.push_back({"hardware name length", w.lengthPrefixed(names.hw)});
}

// Twenty bytes in all: two u32, two u8, two u32, two u8.
void writeHeader(BlobWriter& w, const HeaderBytes& h) {
  w.u32(h.value0);
  w.u32(h.deviceId);
  w.u8(h.mode0);
  w.u8(h.flag0);
  w.u32(h.value1);
  w.u32(h.mode1Word);
  w.u8(h.flag1);
  w.u8(h.flag2);
}

// Writes "L, then the block" and records the block's own counts.
void writeSystemBlock(BlobWriter& w, const std::vector<SystemEntry>& entries, std::vector<CountField>& counts) {
  // The block is built in its own writer so that its byte length is known before it is written
  // after its length word.
  BlobWriter block;
  std::vector<CountField> inner;
  inner.push_back({"system entry count", block.u32(static_cast<uint32_t>(entries.size()))});
  for (const SystemEntry& e : entries) {
    block.u32(e.id);
    block.u32(e.index);
    // Entries with ids below 0x10000 carry only id and index; larger ids also carry a core count
    // and the core list.
    if (e.id < 0x10000) continue;
    inner.push_back({"cluster core count", block.u32(static_cast<uint32_t>(e.cores.size()))});
    for (const uint32_t core : e.cores) block.u32(core);
  }
  counts.push_back({"system block length", w.u32(static_cast<uint32_t>(block.size()))});
  const size_t start = w.raw(block.bytes().data(), block.size());
  // Offsets inside the block are shifted by where the block landed in w, so they point into the
  // final blob.
  for (CountField& field : inner) counts.push_back({field.label, start + field.offset});
}

// Exact match of the tag against the omit list.
bool omitted(const TaggedContent& c, const char* tag) {
  return std::find(c.omit.begin(), c.omit.end(), tag) != c.omit.end();
}

}  // namespace

WrittenBlob writeTagged(const TaggedContent& c) {
  BlobWriter w;
  WrittenBlob out;
  // The version word comes first, without a tag.
  w.u32(c.version);
  if (!omitted(c, ".OVL")) {
    w.tag(".OVL");
    writeNames(w, c.names, out.counts);
    writeHeader(w, c.header);
  }
  if (!omitted(c, ".SYS")) {
    w.tag(".SYS");
    // All core counts are written before any core record, the order in which readSystem reads
    // them.
    out.counts.push_back({"cluster count", w.u32(static_cast<uint32_t>(c.clusters.size()))});
    for (const auto& cores : c.clusters) {
      out.counts.push_back({"core count", w.u32(static_cast<uint32_t>(cores.size()))});
    }
    for (const auto& cores : c.clusters) {
      for (const auto& core : cores) {
        w.u32(core.kind);
        for (const uint64_t address : core.addresses) w.u64(address);
      }
    }
    for (const uint64_t word : c.systemWords) w.u64(word);
  }
  // .CFG is written as a bare tag with no payload.
  if (!omitted(c, ".CFG")) w.tag(".CFG");
  if (!omitted(c, ".GBL")) {
    w.tag(".GBL");
    for (const uint32_t value : c.globals) w.u32(value);
  }
  if (!omitted(c, ".SWC")) {
    w.tag(".SWC");
    for (const uint8_t value : c.switches) w.u8(value);
  }
  if (!omitted(c, ".SMD")) {
    w.tag(".SMD");
    for (const auto& module : c.modules) {
      w.u32(module.index);
      w.raw(module.flags.data(), module.flags.size());
    }
  }
  if (!omitted(c, ".GNL")) {
    w.tag(".GNL");
    for (const uint64_t value : c.general) w.u64(value);
  }
  if (!omitted(c, ".VOL")) {
    w.tag(".VOL");
    for (const uint64_t value : c.volume) w.u64(value);
  }
  if (!omitted(c, ".CSW")) {
    w.tag(".CSW");
    for (const uint32_t value : c.csw) w.u32(value);
  }
  // The trailer's characters are appended as they are, with no length prefix.
  w.raw(c.trailer.data(), c.trailer.size());
  out.bytes = w.bytes();
  return out;
}

WrittenBlob writeFormat1(const Format1Content& c) {
  BlobWriter w;
  WrittenBlob out;
  w.u32(1);
  // The name's length is written here, but its bytes go at the very end, after the records.
  out.counts.push_back({"name length", w.u32(static_cast<uint32_t>(c.name.size()))});
  // Bytes the reader skips carry a pattern, so reading them would show.
  for (int i = 0; i < 16; ++i) w.u8(0xee);
  for (const uint32_t v : c.params) w.u32(v);
  for (const uint32_t v : c.flags) w.u32(v);
  for (const uint32_t v : c.group164) w.u32(v);
  for (const uint32_t v : c.group192) w.u32(v);
  out.counts.push_back({"record count", w.u32(static_cast<uint32_t>(c.records.size()))});
  // Each record is the id, a filler word, then each value followed by a filler word: 4 + 4 + 22 *
  // 8 = 184 bytes, with the first value at offset 8 and the last at 8 + 21 * 8 = 176.
  for (const auto& record : c.records) {
    w.u32(record.id);
    w.u32(0xcccccccc);
    for (const uint32_t v : record.values) {
      w.u32(v);
      w.u32(0xbbbbbbbb);
    }
  }
  w.raw(c.name.data(), c.name.size());
  out.bytes = w.bytes();
  return out;
}

WrittenBlob writeFormat2(const Format2Content& c) {
  BlobWriter w;
  WrittenBlob out;
  w.u32(2);
  writeNames(w, c.names, out.counts);
  writeHeader(w, c.header);
  writeSystemBlock(w, c.system, out.counts);
  // Three blocks of 21 u64 values, term by term, with no tags in format 2.
  for (const auto& block : c.formula) {
    for (const uint64_t v : block) w.u64(v);
  }
  for (const uint64_t v : c.systemWords) w.u64(v);
  for (const uint32_t v : c.globals) w.u32(v);
  w.u8(c.globalEnum);
  for (const uint8_t v : c.switches) w.u8(v);
  for (const uint64_t v : c.params) w.u64(v);
  for (const uint64_t v : c.trailingParams) w.u64(v);
  w.u32(c.closing);
  out.bytes = w.bytes();
  return out;
}

WrittenBlob writeFormat3(const Format3Content& c) {
  BlobWriter w;
  WrittenBlob out;
  // Sections are tagged in the order ParserV3 searches for them, ending with the closing word it
  // checks.
  w.u32(3);
  w.tag(".OVL");
  writeNames(w, c.names, out.counts);
  writeHeader(w, c.header);
  w.tag(".SDS");
  writeSystemBlock(w, c.system, out.counts);
  const char* formulaTags[] = {".ABS", ".AGO", ".AGL"};
  for (int i = 0; i < 3; ++i) {
    w.tag(formulaTags[i]);
    for (const uint64_t v : c.formula[i]) w.u64(v);
  }
  w.tag(".MSC");
  for (const uint64_t v : c.systemWords) w.u64(v);
  w.tag(".GBL");
  for (const uint32_t v : c.globals) w.u32(v);
  w.tag(".SWC");
  for (const uint8_t v : c.switches) w.u8(v);
  w.tag(".GNL");
  for (const uint64_t v : c.general) w.u64(v);
  w.tag(".VOL");
  for (const uint64_t v : c.volume) w.u64(v);
  w.tag(".CSW");
  for (const uint32_t v : c.csw) w.u32(v);
  w.u32(c.closing);
  out.bytes = w.bytes();
  return out;
}

namespace {

// Two clusters; the core ids 1 and 2 share their index across clusters.
std::vector<SystemEntry> ownSystem() {
  return {
      {0x10000, 1, {1, 2, 0xfffe}}, {0x20000, 2, {1, 2}}, {1, 3, {}}, {2, 5, {}}, {0xfffe, 7, {}},
  };
}

}  // namespace

Format1Content ownFormat1() {
  Format1Content c;
  c.name = "test-v1";
  // Values 0x1100 to 0x111a, one per parameter.
  for (size_t k = 0; k < c.params.size(); ++k) c.params[k] = 0x1100 + static_cast<uint32_t>(k);
  c.flags = {1, 0, 2, 0, 3, 3, 0, 9};
  for (size_t k = 0; k < c.group164.size(); ++k) c.group164[k] = 0x1200 + static_cast<uint32_t>(k);
  for (size_t k = 0; k < c.group192.size(); ++k) c.group192[k] = 0x1300 + static_cast<uint32_t>(k);
  const uint32_t ids[] = {1, 0, 2};
  for (const uint32_t id : ids) {
    Format1Content::Record record;
    record.id = id;
    for (size_t s = 0; s < record.values.size(); ++s) {
      // Unique per record and slot: id 2, slot 3 gives 0x40000000 + 0x200000 + 0x300 = 0x40200300.
      record.values[s] = 0x40000000u + id * 0x100000u + static_cast<uint32_t>(s) * 0x100u;
    }
    c.records.push_back(record);
  }
  return c;
}

Format2Content ownFormat2() {
  Format2Content c;
  c.names = {"test", "test-spec-v2", "test-v2"};
  c.header = {0x21, 0x22, 2, 1, 0x23, 3, 0, 1};
  c.system = ownSystem();
  // Term t = 1 gives 0x101000000, 0x1010 and 0x10000100 in the three blocks.
  for (size_t t = 0; t < 21; ++t) {
    c.formula[0][t] = 0x100000000ull + t * 0x1000000ull;
    c.formula[1][t] = 0x1000 + t * 0x10;
    c.formula[2][t] = 0x10000000 + t * 0x100;
  }
  for (size_t k = 0; k < 5; ++k) c.systemWords[k] = 0x2100 + k;
  c.globals = {0x2200, 0x2201, 0x2202};
  c.globalEnum = 7;
  c.switches = {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1};
  for (size_t k = 0; k < 27; ++k) c.params[k] = 0x2300 + k;
  for (size_t k = 0; k < 15; ++k) c.trailingParams[k] = 0x2400 + k;
  return c;
}

Format3Content ownFormat3() {
  Format3Content c;
  c.names = {"test", "test-spec-v3", "test-v3"};
  c.header = {0x31, 0x32, 4, 0, 0x33, 2, 1, 0};
  c.system = ownSystem();
  for (size_t t = 0; t < 10; ++t) {
    c.formula[0][t] = 0x200000000ull + t * 0x1000000ull;
    c.formula[1][t] = 0x2000 + t * 0x10;
    c.formula[2][t] = 0x20000000 + t * 0x100;
  }
  c.systemWords = {0x3100, 0x3101};
  c.globals = {0x3200, 0x3201};
  c.switches = {1, 1, 0, 1, 0, 1, 0, 0, 1};
  for (size_t k = 0; k < 27; ++k) c.general[k] = 0x3300 + k;
  for (size_t k = 0; k < 7; ++k) c.volume[k] = 0x3400 + k;
  c.csw = {0x3500, 0x3501, 0x3502, 0x3503, 0x3504};
  return c;
}

}  // namespace vantorel::hwprof::tools
