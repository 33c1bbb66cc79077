#include "platform/device_io.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "platform/emulated/emulated_pcie.h"
#include "platform/process_fork.h"

namespace vantorel::platform {

namespace {

struct NodeRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DeviceNode>> nodes;
};

// Never destroyed: cards held by other statics leave their paths during exit.
// A forked child starts with no node: the nodes of its parent are copies
// whose threads did not come along.
constinit PerProcess<NodeRegistry> gRegistry;

NodeRegistry& registry() { return gRegistry.get(); }

std::vector<uint8_t> copyOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

IoRequest::IoRequest(uint32_t code, std::span<const uint8_t> input, std::span<const uint8_t> output)
    : code_(code), input_(copyOf(input)), output_(copyOf(output)) {}

bool IoRequest::complete(IoOutcome outcome, uint64_t byteCount) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_ != IoOutcome::Pending) return false;
    outcome_ = outcome;
    byte_count_ = byteCount;
  }
  done_.notify_all();
  return true;
}

bool IoRequest::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, timeout, [this] { return outcome_ != IoOutcome::Pending; });
}

void IoRequest::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return outcome_ != IoOutcome::Pending; });
}

IoOutcome IoRequest::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

uint64_t IoRequest::byteCount() const {
  std::lock_guard lock(mutex_);
  return byte_count_;
}

DeviceNode::~DeviceNode() = default;

bool attachDeviceNode(const std::string& path, std::shared_ptr<DeviceNode> node) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.nodes.emplace(path, std::move(node)).second;
}

void detachDeviceNode(const std::string& path, const DeviceNode* node) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.nodes.find(path);
  if (it != r.nodes.end() && it->second.get() == node) r.nodes.erase(it);
}

std::shared_ptr<DeviceNode> findDeviceNode(const std::string& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.nodes.find(path);
  return it == r.nodes.end() ? nullptr : it->second;
}

DeviceFile::DeviceFile(std::shared_ptr<DeviceNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}

DeviceFile::~DeviceFile() { node_->close(id_); }

std::unique_ptr<DeviceFile> DeviceFile::open(const std::string& path, ShareMode mode, int& error) {
  // The cards the environment asks for are present before anyone opens a device.
  plugEnvironmentCards();
  auto node = findDeviceNode(path);
  if (node == nullptr) {
    error = ENOENT;
    return nullptr;
  }
  // Room for the handle before the open: a file opened at the node that no
  // handle holds would stay open there, an exclusive one shutting out every
  // later open.
  std::unique_ptr<void, void (*)(void*)> place(::operator new(sizeof(DeviceFile)),
                                               [](void* block) { ::operator delete(block); });
  uint64_t id = 0;
  error = node->open(mode, id);
  if (error != 0) return nullptr;
  return std::unique_ptr<DeviceFile>(new (place.release()) DeviceFile(std::move(node), id));
}

std::shared_ptr<IoRequest> DeviceFile::submit(uint32_t code, std::span<const uint8_t> input,
                                              std::span<const uint8_t> output) {
  auto request = std::make_shared<IoRequest>(code, input, output);
  submit(request);
  return request;
}

void DeviceFile::submit(const std::shared_ptr<IoRequest>& request) { node_->submit(id_, request); }

void DeviceFile::cancel(const std::shared_ptr<IoRequest>& request) { node_->cancel(id_, request); }

std::string errorText(int error) { return std::strerror(error); }

}  // namespace vantorel::platform
