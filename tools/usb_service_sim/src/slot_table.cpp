#include "slot_table.h"

namespace vantorel::usb_sim {

uint32_t SlotTable::grant(int client, uint64_t address, bool& regranted) {
  regranted = false;
  const Key key{client, address};
  const auto bound = slotOf_.find(key);
  if (bound != slotOf_.end()) {
    regranted = true;
    return bound->second;
  }
  const auto count = static_cast<uint32_t>(binding_.size());
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t slot = (cursor_ + i) % count;
    if (binding_[slot]) continue;
    binding_[slot] = key;
    slotOf_.emplace(key, slot);
    cursor_ = (slot + 1) % count;
    return slot;
  }
  return kNoSlot;
}

bool SlotTable::take(int client, uint64_t address, uint32_t& slot) {
  const auto bound = slotOf_.find(Key{client, address});
  if (bound == slotOf_.end()) return false;
  slot = bound->second;
  binding_[slot].reset();
  slotOf_.erase(bound);
  return true;
}

void SlotTable::releaseClient(int client) {
  for (auto it = slotOf_.lower_bound(Key{client, 0}); it != slotOf_.end() && it->first.first == client;) {
    binding_[it->second].reset();
    it = slotOf_.erase(it);
  }
}

void SlotTable::clear() {
  for (auto& slot : binding_) slot.reset();
  slotOf_.clear();
  cursor_ = 0;
}

}  // namespace vantorel::usb_sim
