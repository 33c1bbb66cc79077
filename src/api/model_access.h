#pragma once

// The runtime's way from the exported Model to the model behind it (for the
// facade's members and for internal callers that launch models on
// accelerators they built themselves), and what the facade's members share.

#include <vector>

#include "nqruntime/model.h"
#include "vcommon/log.h"

namespace vantorel {

struct ModelAccess {
  static ModelImpl* impl(Model& model) { return model.impl_.get(); }
  static const ModelImpl* impl(const Model& model) { return model.impl_.get(); }
};

// The model behind `owner`, or null after the one error line of a Model that was moved from.
template <typename Owner>
inline auto* alive(Owner& owner, const char* member) {
  auto* impl = ModelAccess::impl(owner);
  if (impl == nullptr) SPDLOG_ERROR("Model::{} called on a Model that was moved from; it holds no model.", member);
  return impl;
}

// One buffer per inner list, copies of the records: the data stays where it is.
inline std::vector<std::vector<Buffer>> nestedBuffers(const std::vector<Buffer>& buffers) {
  std::vector<std::vector<Buffer>> nested;
  nested.reserve(buffers.size());
  for (const Buffer& buffer : buffers) nested.push_back({buffer});
  return nested;
}

}  // namespace vantorel
