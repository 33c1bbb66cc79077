#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantorel::platform {

// The user, group and process of whoever listens at the other end of a pipe,
// as the kernel recorded them when that listener began to listen.
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// Who owns a shared section, and its permission bits (st_mode & 07777).
struct SectionOwner {
  uint32_t uid = 0;
  uint32_t mode = 0;
};

// The effective user of this process: the one its peers and sections are weighed against.
uint32_t effectiveUid();

// Stands in for what the system reports, so that a process running as one
// user can see peers and sections of others (tests). Each function receives
// the pipe's or the section's name and the system's answer, and may change the
// answer; an empty function leaves it alone.
struct IdentityOverrides {
  std::function<void(const std::string& pipeName, PeerCredentials&)> peer;
  std::function<void(const std::string& sectionName, SectionOwner&)> section;
};
// Returns the overrides that were in place.
IdentityOverrides setIdentityOverrides(IdentityOverrides overrides);

// The reads themselves, for the platform's pipes and sections: the peer of a
// connected socket (SO_PEERCRED), and the owner of an open section (fstat).
// False with the errno value in `error` when the system cannot tell.
bool readPeerCredentials(int socketFd, PeerCredentials& out, int& error);
bool readSectionOwner(int sectionFd, const std::string& name, SectionOwner& out, int& error);

}  // namespace vantorel::platform
