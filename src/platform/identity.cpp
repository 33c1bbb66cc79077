/*
 * Reports the peer of a Unix socket and the owner of an open section, then lets an in-process hook
 * rewrite each answer. The hooks live in one process-wide IdentityOverrides guarded by
 * overridesMutex. setIdentityOverrides swaps that value in. Each read copies its hook under the
 * lock and then calls it with the pipe or section name.
 */
#include "platform/identity.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <utility>

#include "platform/process_fork.h"

namespace vantorel::platform {

namespace {

// A forked child uses the overrides its parent set.
ForkSafeMutex& overridesMutex() {
  static ForkSafeMutex mutex;
  return mutex;
}

IdentityOverrides& overridesValue() {
  // The object is allocated and never deleted, so the hooks stay usable from code that runs during
  // static destruction.
  static auto& overrides = *new IdentityOverrides;
  return overrides;
}

// The name the peer listens on: an abstract address, its leading NUL dropped.
std::string peerPipeName(int socketFd) {
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  // On a connecting socket the peer is the listener, so this yields the name the listener bound; a
  // failed call gives an empty name.
  if (::getpeername(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  const size_t offset = offsetof(sockaddr_un, sun_path);
  // For example, the name "abc" gives a length of offset + 4 and a three-byte string; a pathname
  // or unnamed address gives an empty one.
  if (length <= offset + 1 || address.sun_path[0] != '\0') return {};
  return std::string(address.sun_path + 1, length - offset - 1);
}

}  // namespace

uint32_t effectiveUid() { return static_cast<uint32_t>(::geteuid()); }

IdentityOverrides setIdentityOverrides(IdentityOverrides overrides) {
  std::lock_guard lock(overridesMutex());
  return std::exchange(overridesValue(), std::move(overrides));
}

bool readPeerCredentials(int socketFd, PeerCredentials& out, int& error) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    error = errno;
    return false;
  }
  out = {static_cast<uint32_t>(credentials.uid), static_cast<uint32_t>(credentials.gid),
         static_cast<int32_t>(credentials.pid)};
  std::function<void(const std::string&, PeerCredentials&)> override;
  {
    std::lock_guard lock(overridesMutex());
    // The hook is copied while locked and run after the lock is released, so it never runs with
    // the mutex held.
    override = overridesValue().peer;
  }
  if (override) override(peerPipeName(socketFd), out);
  return true;
}

bool readSectionOwner(int sectionFd, const std::string& name, SectionOwner& out, int& error) {
  struct stat status {};
  if (::fstat(sectionFd, &status) != 0) {
    error = errno;
    return false;
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  out = {static_cast<uint32_t>(status.st_uid), static_cast<uint32_t>(status.st_mode & 07777)};
  std::function<void(const std::string&, SectionOwner&)> override;
  {
    std::lock_guard lock(overridesMutex());
    override = overridesValue().section;
  }
  if (override) override(name, out);
  return true;
}

}  // namespace vantorel::platform
