#pragma once

// The runtime's way from the exported Model to the model behind it (for the
// facade's members and for internal callers that launch models on
// accelerators they built themselves), and what the facade's members share.

#include <string>
#include <vector>

#include "core/runtime_thread.h"
#include "nqruntime/model.h"
#include "platform/process_fork.h"
#include "vcommon/log.h"

namespace vantorel {

struct ModelAccess {
  static ModelImpl* impl(Model& model) { return model.impl_.get(); }
  static const ModelImpl* impl(const Model& model) { return model.impl_.get(); }
};

// The model behind `owner` for the description queries, or null after the
// one error line of a Model that was moved from. A forked child's copy
// answers them: they read tables fixed at creation. The entry of every
// Model member: the thread is prepared here (enterRuntime).
template <typename Owner>
inline auto* described(Owner& owner, const char* member) {
  enterRuntime();
  auto* impl = ModelAccess::impl(owner);
  if (impl == nullptr) SPDLOG_ERROR("Model::{} called on a Model that was moved from; it holds no model.", member);
  return impl;
}

// The model behind `owner` for every other call, or null after the one error
// line of a Model that was moved from or that a forked child inherited (its
// launch state, threads and device are the parent's).
template <typename Owner>
inline auto* alive(Owner& owner, const char* member) {
  auto* impl = described(owner, member);
  if (impl == nullptr || !impl->inherited()) return impl;
  platform::logInheritedUse(std::string("Model::") + member, "Model");
  return decltype(impl){nullptr};
}

// One buffer per inner list, copies of the records: the data stays where it is.
inline std::vector<std::vector<Buffer>> nestedBuffers(const std::vector<Buffer>& buffers) {
  std::vector<std::vector<Buffer>> nested;
  nested.reserve(buffers.size());
  for (const Buffer& buffer : buffers) nested.push_back({buffer});
  return nested;
}

}  // namespace vantorel
