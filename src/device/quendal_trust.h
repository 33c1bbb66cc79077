#pragma once

#include <cstdint>

#include "platform/identity.h"

// Whom the runtime trusts as the USB host service. The service receives every
// weight and input and hands back the outputs, and a device's section carries
// them in flight, so both must belong to a user the process already trusts.

namespace vantorel {

// Whether a process running as `peerUid` may answer as the service to one
// running as `ownUid`: only root and the process's own user.
bool trustedServiceUser(uint32_t ownUid, uint32_t peerUid);

// Whether a device's section may carry its transfers: owned by the user the
// service answering on the device's pipe runs as, and no access at all for
// group or others.
bool trustedSection(uint32_t serviceUid, const platform::SectionOwner& owner);

}  // namespace vantorel
