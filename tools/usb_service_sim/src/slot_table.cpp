/*
 * Moves a device section's slots between three places: bound to a client and address in slotOf_
 * (with binding_ naming each slot's key), kept in unread_ as a client's read not yet copied out,
 * or on free_, whose back is granted next. A transfer runs grant, then take. After that, a read's
 * slot waits for a release, the client's next grant or releaseClient.
 */
#include "slot_table.h"

namespace vantorel::usb_sim {

uint32_t SlotTable::grant(int client, uint64_t address, bool& regranted) {
  regranted = false;
  // A client asks again only once it has copied out its last read.
  freeUnread(client);
  const Key key{client, address};
  const auto bound = slotOf_.find(key);
  if (bound != slotOf_.end()) {
    regranted = true;
    return bound->second;
  }
  if (free_.empty()) return kNoSlot;
  // The slot freeUnread just pushed is at the back, so a client that kept slot 4 for its last read
  // is granted slot 4 again.
  const uint32_t slot = free_.back();
  free_.pop_back();
  binding_[slot] = key;
  slotOf_.emplace(key, slot);
  return slot;
}

bool SlotTable::take(int client, uint64_t address, uint32_t& slot, bool read) {
  const auto bound = slotOf_.find(Key{client, address});
  if (bound == slotOf_.end()) return false;
  slot = bound->second;
  binding_[slot].reset();
  slotOf_.erase(bound);
  if (read) {
    // One read of a client in flight at a time: an earlier one is copied out.
    freeUnread(client);
    unread_.emplace(client, slot);
  } else {
    free_.push_back(slot);
  }
  return true;
}

void SlotTable::freeUnread(int client) {
  const auto unread = unread_.find(client);
  if (unread == unread_.end()) return;
  free_.push_back(unread->second);
  unread_.erase(unread);
}

bool SlotTable::release(int client, uint32_t slot) {
  const auto unread = unread_.find(client);
  if (unread == unread_.end() || unread->second != slot) return false;
  freeUnread(client);
  return true;
}

void SlotTable::releaseClient(int client) {
  freeUnread(client);
  // Keys order by client, then address, so starting at address 0 walks every slot bound to this
  // client and stops at the first key of the next client.
  for (auto it = slotOf_.lower_bound(Key{client, 0}); it != slotOf_.end() && it->first.first == client;) {
    binding_[it->second].reset();
    free_.push_back(it->second);
    it = slotOf_.erase(it);
  }
}

void SlotTable::clear() {
  for (auto& slot : binding_) slot.reset();
  slotOf_.clear();
  unread_.clear();
  free_.clear();
  // Pushed from count - 1 down, so with 3 slots free_ is {2, 1, 0} and slot 0 is granted first.
  for (auto slot = static_cast<uint32_t>(binding_.size()); slot > 0; --slot) free_.push_back(slot - 1);
}

}  // namespace vantorel::usb_sim
