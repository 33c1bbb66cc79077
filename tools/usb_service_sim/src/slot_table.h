#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vantorel::usb_sim {

// The slots of one device's section and what each is granted for. A slot is
// granted to one client (the process behind the connection that asked) for one
// address, and taken back by that client's transfer for the same address, so
// two processes that ask for the same address (every on-chip write asks for
// address 0) never fill one slot. A read's bytes are copied out of the slot
// after its reply, so its slot stays the client's until the client says it has
// copied them (a release), asks for a slot again (a client moves one transfer
// at a time through its slots) or goes.
// Not thread-safe: the device's lock guards it.
class SlotTable {
 public:
  static constexpr uint32_t kNoSlot = 0xffffffff;

  explicit SlotTable(uint32_t count) : binding_(count) { clear(); }

  // The slot for the client and address: the one already granted for them
  // (`regranted` set), else the free slot given back most recently (slot 0
  // first), whose memory is the likeliest still in the caches; kNoSlot when
  // every slot is granted.
  uint32_t grant(int client, uint64_t address, bool& regranted);
  // Releases the slot granted to the client for the address; false when none
  // was. A read's slot is kept for the client until its next grant.
  bool take(int client, uint64_t address, uint32_t& slot, bool read = false);
  // Releases the slot of the client's last read once its bytes are copied
  // out; false when that is not the slot the client keeps.
  bool release(int client, uint32_t slot);
  // Releases every slot of a client that has gone.
  void releaseClient(int client);
  // Releases every slot.
  void clear();
  // Slots granted to nobody. A grant or a read's take may free the slot of the
  // client's last read: waiters learn of it when this grows.
  size_t freeCount() const { return free_.size(); }

 private:
  using Key = std::pair<int, uint64_t>;
  // Frees the slot of the client's last read, if it keeps one.
  void freeUnread(int client);

  std::vector<std::optional<Key>> binding_;
  std::map<Key, uint32_t> slotOf_;
  // By client: the slot its last read filled, not yet copied out.
  std::map<int, uint32_t> unread_;
  // Free slots, the one to grant next at the back.
  std::vector<uint32_t> free_;
};

}  // namespace vantorel::usb_sim
