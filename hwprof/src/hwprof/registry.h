#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::hwprof {

struct EmbeddedBlob {
  const char* name;
  const uint8_t* blob;
  uint32_t size;
};

// The row whose name equals `name` exactly; {nullptr, 0} when none does.
std::pair<const uint8_t*, uint32_t> findEmbeddedBlob(const std::string& name);
std::vector<std::string> listEmbeddedNames();

}  // namespace vantorel::hwprof
