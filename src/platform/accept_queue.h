#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::platform {

// The connections to the message pipe `name` that the kernel has queued and
// its listener has not yet taken, oldest first, each named by the inode of its
// connecting socket (0 for one whose client has gone). False when the kernel
// does not say (no socket diagnostics) or nobody listens on `name`.
bool readAcceptQueue(const std::string& name, std::vector<uint64_t>& queued);

// Whether the listener of a pipe takes connections, as seen by one connection
// `fd` that waits for it: first for room in the listener's queue, then in the
// queue, then for the listener's answer. A listener that is slow because the
// machine is busy or many clients connect at once still takes the connections
// ahead of ours; one that has stopped takes none.
class AcceptProgress {
 public:
  // `name` outlives the object.
  AcceptProgress(const std::string& name, int fd) : name_(name), fd_(fd) {}

  // The kernel has queued the connection: what was seen before says nothing
  // of the queue it now waits in.
  void queued();
  // Looks at the queue again. True when, since the last look, the listener
  // took a connection ahead of ours (before ours is queued: any connection),
  // or took ours. Once ours is taken only the listener's answer counts, and
  // this stays false; so it does when the queue cannot be read.
  bool advanced();

 private:
  const std::string& name_;
  int fd_;
  uint64_t inode_ = 0;  // looked up at the first look
  std::vector<uint64_t> seen_;
  bool looked_ = false;
  bool queued_ = false;
  bool taken_ = false;
};

}  // namespace vantorel::platform
