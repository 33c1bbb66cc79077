/*
 * Format 5 uses the shared tagged reader with larger counts: 14 addresses, 4 globals, 15 switches
 * and 10 volume values.
 */
#include "hwprof/parser.h"

namespace vantorel::hwprof {

bool ParserV5::populate(HardwareDescription& description, const uint8_t* blob, uint32_t size) {
  return populateTagged(description, blob, size, TaggedLayout{14, 4, 15, 10});
}

const uint8_t* ParserV5::goOffset(int id, const uint8_t* start, uint32_t remaining) {
  return seekTaggedSection(id, start, remaining);
}

}  // namespace vantorel::hwprof
