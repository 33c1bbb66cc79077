/*
 * Tells whether a connecting socket waiting at a named abstract Unix listener has moved forward in
 * that listener's accept queue, by asking the kernel through sock_diag netlink. readAcceptQueue
 * sends one dump request for listening Unix sockets and walks the replies. For the listener whose
 * name matches, it returns the inodes of the sockets queued there. AcceptProgress keeps the last
 * snapshot in seen_ and compares each new snapshot with it. Before queued() is called, it reports
 * any change other than growth at the end. After queued(), it reports its own socket, found by its
 * fstat inode, leaving the queue or moving toward the front.
 */
#include "platform/accept_queue.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vantorel::platform {

namespace {

// One request of the kernel's socket diagnostics: every listening Unix socket
// with its name and the connecting sockets queued at it.
bool requestListeners(int fd) {
  // The netlink header and the unix_diag_req travel as one datagram, so they share one struct
  // whose size is the message length.
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  // udiag_states is a bit mask of states; only listening sockets are asked for.
  message.request.udiag_states = 1u << TCP_LISTEN;
  // UDIAG_SHOW_ICONS adds, for each listener, the inodes of the sockets waiting in its queue.
  message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_ICONS;
  // A zeroed netlink address, with port id 0, is the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  // The send is retried when a signal interrupts it. A short or failed send counts as failure.
  do {
    sent = ::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof(message));
}

// The queue of one listener's answer, when the listener is the one named
// `address` (a leading NUL, then the name).
bool queueOf(const unix_diag_msg* listener, size_t length, const std::string& address, std::vector<uint64_t>& out) {
  bool named = false;
  std::vector<uint64_t> queue;
  // The attributes follow the aligned unix_diag_msg body; `length` is the payload length without
  // the netlink header.
  auto attributeLength = static_cast<int>(length - NLMSG_ALIGN(sizeof(*listener)));
  for (auto* attribute =
           reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(listener) + NLMSG_ALIGN(sizeof(*listener)));
       RTA_OK(attribute, attributeLength); attribute = RTA_NEXT(attribute, attributeLength)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == UNIX_DIAG_NAME) {
      // Compared byte for byte, including the leading NUL, with equal lengths, so a listener whose
      // name is only a prefix does not match.
      named = size == address.size() && std::memcmp(data, address.data(), size) == 0;
    } else if (attribute->rta_type == UNIX_DIAG_ICONS) {
      // The icons payload is an array of 32-bit inodes in queue order; a trailing partial entry is
      // ignored.
      for (size_t at = 0; at + sizeof(uint32_t) <= size; at += sizeof(uint32_t)) {
        uint32_t inode = 0;
        std::memcpy(&inode, data + at, sizeof(inode));
        queue.push_back(inode);
      }
    }
  }
  // `out` is written only for the matching listener, so another listener's queue never reaches the
  // caller.
  if (named) out = std::move(queue);
  return named;
}

}  // namespace

bool readAcceptQueue(const std::string& name, std::vector<uint64_t>& queued) {
  queued.clear();
  // Closed on every way out: the name and the queue take memory, which may be out.
  struct Socket {
    int fd;
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } socket{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  const int fd = socket.fd;
  if (fd < 0) return false;
  // The kernel reports abstract names with their leading NUL byte, hence the prefix.
  const std::string address = std::string(1, '\0') + name;
  bool found = false;
  // A failed send skips the receive loop and gives false.
  bool done = !requestListeners(fd);
  alignas(nlmsghdr) char buffer[32768];
  while (!done) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    // An interrupted receive is retried; end of data or an error ends the loop without a match.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    auto left = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      // NLMSG_DONE ends the dump. An error reply also stops the loop, with found left false.
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // Messages too short to hold a unix_diag_msg are skipped.
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* listener = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      if (queueOf(listener, header->nlmsg_len - NLMSG_HDRLEN, address, queued)) {
        found = true;
        done = true;
        break;
      }
    }
  }
  return found;
}

void AcceptProgress::queued() {
  // Dropping the snapshot makes the next advanced() only record a baseline, unless its own socket
  // is already gone from the queue.
  queued_ = true;
  looked_ = false;
  seen_.clear();
}

bool AcceptProgress::advanced() {
  // The socket's inode is read from fd_ once and cached. A failed fstat reports no progress and is
  // tried again on the next call.
  if (inode_ == 0) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return false;
    inode_ = status.st_ino;
  }
  // Once the socket has left the queue, progress is never reported again.
  if (taken_) return false;
  std::vector<uint64_t> now;
  if (!readAcceptQueue(name_, now)) {
    // A failed read also drops the baseline, so the next successful read counts as the first.
    looked_ = false;
    return false;
  }
  const bool first = !looked_;
  looked_ = true;
  const std::vector<uint64_t> before = std::exchange(seen_, now);
  if (queued_) {
    const auto place = std::find(now.begin(), now.end(), inode_);
    // Its own socket missing from the queue is reported as progress once; taken_ then stays set.
    if (place == now.end()) {
      taken_ = true;
      return true;
    }
    const auto was = std::find(before.begin(), before.end(), inode_);
    // Progress only when the socket was in the previous snapshot and its index is now smaller.
    // Example: index 3 before and 1 now gives true, while a first look or an unchanged index gives
    // false.
    return !first && was != before.end() && place - now.begin() < was - before.begin();
  }
  // Not queued yet: the queue changed other than by growing at its end.
  return !first && (now.size() < before.size() || !std::equal(before.begin(), before.end(), now.begin()));
}

}  // namespace vantorel::platform
