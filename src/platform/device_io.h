#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vantorel::platform {

// How a device file is opened. Shared opens never conflict with other opens;
// exclusive opens exclude each other.
enum class ShareMode : uint8_t { Shared, Exclusive };

// How a control request ended; Pending until then.
enum class IoOutcome : uint8_t { Pending, Ok, Failed, Aborted };

// One control request in flight. It owns copies of its input and output
// bytes, so a submitter that gave up on it (cancelled and returned) leaves
// nothing behind that the device could still write into.
class IoRequest {
 public:
  IoRequest(uint32_t code, std::span<const uint8_t> input, std::span<const uint8_t> output);
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

  uint32_t code() const { return code_; }
  std::span<const uint8_t> input() const { return input_; }
  // Submitter side, before submitting: the input bytes, as many as the
  // request was made with. A request made ahead of its use (one that frees
  // something, made before that thing was taken) gets its record this way.
  std::span<uint8_t> unsentInput() { return input_; }
  // The device reads or fills these bytes before it completes the request;
  // the submitter reads them after the completion.
  std::span<uint8_t> output() { return output_; }

  // Device side. The first completion counts, later ones are ignored (false).
  bool complete(IoOutcome outcome, uint64_t byteCount);

  // Submitter side.
  bool waitFor(std::chrono::nanoseconds timeout);
  void wait();
  IoOutcome outcome() const;
  // Bytes the device reported: output bytes filled, or bytes it consumed for
  // requests without output.
  uint64_t byteCount() const;

 private:
  const uint32_t code_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  IoOutcome outcome_ = IoOutcome::Pending;
  uint64_t byte_count_ = 0;
};

// What answers at a device path: the provider side of a device file.
class DeviceNode {
 public:
  virtual ~DeviceNode();
  // Opens one file on the node: 0 and the file's id, or an errno value.
  virtual int open(ShareMode mode, uint64_t& fileId) = 0;
  // Ends a file: its pending requests are aborted.
  virtual void close(uint64_t fileId) = 0;
  // Takes a request; it is completed exactly once, now or later. A request
  // the node has no memory for throws bad_alloc and leaves nothing behind;
  // one that gives something back (an unmap, a free, an unlock) takes none,
  // nor does a wait for a run that was posted.
  virtual void submit(uint64_t fileId, const std::shared_ptr<IoRequest>& request) = 0;
  // Asks a pending request to end early; it completes Aborted unless it
  // already completed.
  virtual void cancel(uint64_t fileId, const std::shared_ptr<IoRequest>& request) = 0;
};

// Makes `node` answer at `path`; false when another node is there.
bool attachDeviceNode(const std::string& path, std::shared_ptr<DeviceNode> node);
// Removes `node` from `path` (nothing when another node is there).
void detachDeviceNode(const std::string& path, const DeviceNode* node);
// The node at `path`, or null.
std::shared_ptr<DeviceNode> findDeviceNode(const std::string& path);

// An open device file: submits control requests to its node. Requests of
// several threads run at the same time; each waits only for its own.
class DeviceFile {
 public:
  // Opens the device at `path`; on failure null, with `error` an errno value
  // (ENOENT: nothing there, EBUSY: opened exclusively elsewhere).
  static std::unique_ptr<DeviceFile> open(const std::string& path, ShareMode mode, int& error);
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // `output` gives the output buffer's size and its initial bytes, which the
  // device reads for requests that send data through it.
  std::shared_ptr<IoRequest> submit(uint32_t code, std::span<const uint8_t> input, std::span<const uint8_t> output);
  // Submits a request made beforehand, not submitted yet: allocates nothing,
  // so a path that gives something back cannot fail for want of memory.
  void submit(const std::shared_ptr<IoRequest>& request);
  void cancel(const std::shared_ptr<IoRequest>& request);

 private:
  DeviceFile(std::shared_ptr<DeviceNode> node, uint64_t id);

  std::shared_ptr<DeviceNode> node_;
  uint64_t id_;
};

// The text of an errno value, in place of the system's message catalogue.
std::string errorText(int error);

}  // namespace vantorel::platform
