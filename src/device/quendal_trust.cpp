/*
 * Pure checks on user ids and section ownership: mode 0600 owned by the service's user passes,
 * 0640 fails.
 */
#include "device/quendal_trust.h"

namespace vantorel {

bool trustedServiceUser(uint32_t ownUid, uint32_t peerUid) { return peerUid == 0 || peerUid == ownUid; }

bool trustedSection(uint32_t serviceUid, const platform::SectionOwner& owner) {
  return owner.uid == serviceUid && (owner.mode & 077) == 0;
}

}  // namespace vantorel
