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
// address 0) never fill one slot. Not thread-safe: the device's lock guards it.
class SlotTable {
 public:
  static constexpr uint32_t kNoSlot = 0xffffffff;

  explicit SlotTable(uint32_t count) : binding_(count) { clear(); }

  // The slot for the client and address: the one already granted for them
  // (`regranted` set), else the free slot given back most recently (slot 0
  // first), whose memory is the likeliest still in the caches; kNoSlot when
  // every slot is granted.
  uint32_t grant(int client, uint64_t address, bool& regranted);
  // Releases the slot granted to the client for the address; false when none was.
  bool take(int client, uint64_t address, uint32_t& slot);
  // Releases every slot of a client that has gone.
  void releaseClient(int client);
  // Releases every slot.
  void clear();

 private:
  using Key = std::pair<int, uint64_t>;
  std::vector<std::optional<Key>> binding_;
  std::map<Key, uint32_t> slotOf_;
  // Free slots, the one to grant next at the back.
  std::vector<uint32_t> free_;
};

}  // namespace vantorel::usb_sim
