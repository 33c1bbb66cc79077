#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "hwprof/hardware_description.h"

namespace vantorel::hwprof {

// Reads one description format into a HardwareDescription.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual bool populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) = 0;
};

class ParserV1 : public Parser {
 public:
  bool populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) override;

 private:
  // Record id to the record's offset in the blob; a later record wins.
  std::unordered_map<uint32_t, size_t> records_;
};

class ParserV2 : public Parser {
 public:
  bool populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) override;
};

class ParserV3 : public Parser {
 public:
  bool populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) override;
  static const uint8_t* goOffset(int id, const uint8_t* start, uint32_t remaining);
};

class ParserV4 : public Parser {
 public:
  bool populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) override;
  static const uint8_t* goOffset(int id, const uint8_t* start, uint32_t remaining);
};

class ParserV5 : public Parser {
 public:
  bool populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) override;
  static const uint8_t* goOffset(int id, const uint8_t* start, uint32_t remaining);
};

// Formats 4 and 5 share one reader; they differ only in these counts.
struct TaggedLayout {
  int regionCount;  // region addresses per core record
  int globalCount;
  int switchCount;
  int volumeCount;
};
bool populateTagged(HardwareDescription& description, const uint8_t* blob, uint32_t size, const TaggedLayout& layout);
const uint8_t* seekTaggedSection(int id, const uint8_t* start, size_t remaining);

}  // namespace vantorel::hwprof
