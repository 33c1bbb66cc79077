/*
 * Looks up compiled-in hardware descriptions by exact name, each row pairing a name with a
 * generated byte array and its length.
 */
#include "hwprof/registry.h"

#include "embedded_blobs.inc"

namespace vantorel::hwprof {
namespace {

constexpr EmbeddedBlob kRegistry[] = {
    {"orvix-rb", kBlob_orvix_rb, 1649},
    {"orvix-rc", kBlob_orvix_rc, 1917},
    {"quendal-ra", kBlob_quendal_ra, 912},
    {"quendal-rb", kBlob_quendal_rb, 821},
    {"quendal-rb-usb", kBlob_quendal_rb_usb, 881},
    {"quendal-rc", kBlob_quendal_rc, 873},
};

// Compilation stops if a generated array's length differs from its row's size, so the sizes handed
// out match the bytes.
static_assert(sizeof(kBlob_orvix_rb) == 1649 && sizeof(kBlob_orvix_rc) == 1917 && sizeof(kBlob_quendal_ra) == 912 &&
                  sizeof(kBlob_quendal_rb) == 821 && sizeof(kBlob_quendal_rb_usb) == 881 &&
                  sizeof(kBlob_quendal_rc) == 873,
              "a generated description differs in size from its registry row");

}  // namespace

// Linear scan in table order, where the first exact match wins.
std::pair<const uint8_t*, uint32_t> findEmbeddedBlob(const std::string& name) {
  for (const EmbeddedBlob& row : kRegistry) {
    if (name == row.name) return {row.blob, row.size};
  }
  return {nullptr, 0};
}

std::vector<std::string> listEmbeddedNames() {
  std::vector<std::string> names;
  for (const EmbeddedBlob& row : kRegistry) names.emplace_back(row.name);
  return names;
}

}  // namespace vantorel::hwprof
