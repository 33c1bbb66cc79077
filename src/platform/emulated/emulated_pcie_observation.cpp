// What tests set and see: knobs and faults, the request and register logs,
// counts of what the card holds, violations, and device memory peeked and poked.

#include "platform/emulated/emulated_pcie.h"

namespace vantorel::platform {

void EmulatedPcieCard::setKnobs(CardRequest request, const CardKnobs& knobs) {
  Lock lock(mutex_);
  knobs_[request] = knobs;
}

// Placement goes back to Honour along with the knobs.
void EmulatedPcieCard::clearKnobs() {
  Lock lock(mutex_);
  knobs_.clear();
  placement_ = AllocPlacement::Honour;
}

void EmulatedPcieCard::setAllocPlacement(AllocPlacement placement) {
  Lock lock(mutex_);
  placement_ = placement;
}

// The hook is wrapped before the lock is taken, and an empty hook is stored as null so finishRun
// runs none. A run already holding the old hook keeps it alive.
void EmulatedPcieCard::setRunHook(RunHook hook) {
  auto shared = hook ? std::make_shared<const RunHook>(std::move(hook)) : nullptr;
  Lock lock(mutex_);
  hook_ = std::move(shared);
}

void EmulatedPcieCard::setRequestLog(bool on) {
  Lock lock(mutex_);
  log_requests_ = on;
}

// Returns a copy taken under the lock.
std::vector<LoggedRequest> EmulatedPcieCard::requestLog() const {
  Lock lock(mutex_);
  return request_log_;
}

void EmulatedPcieCard::clearRequestLog() {
  Lock lock(mutex_);
  request_log_.clear();
}

std::vector<RegisterAccess> EmulatedPcieCard::registerLog() const {
  Lock lock(mutex_);
  return register_log_;
}

// The files owning the grants are left out.
std::vector<CardGrant> EmulatedPcieCard::grants() const {
  Lock lock(mutex_);
  std::vector<CardGrant> out;
  for (const Grant& grant : grants_) out.push_back({grant.masks, grant.sequence});
  return out;
}

size_t EmulatedPcieCard::mappings() const {
  Lock lock(mutex_);
  return mappings_.size();
}

size_t EmulatedPcieCard::allocations() const {
  Lock lock(mutex_);
  return allocations_.size();
}

// Counts parked requests plus the wait places that hold a request.
size_t EmulatedPcieCard::pendingRequests() const {
  Lock lock(mutex_);
  size_t placed = 0;
  for (const auto& places : wait_places_) {
    for (const Pending& place : places) placed += place.request != nullptr ? 1 : 0;
  }
  return pending_.size() + placed;
}

size_t EmulatedPcieCard::openFiles() const {
  Lock lock(mutex_);
  return files_.size();
}

uint64_t EmulatedPcieCard::violations() const {
  Lock lock(mutex_);
  return violations_;
}

// Bypasses the card lock, and bytes never written read 0.
std::vector<uint8_t> EmulatedPcieCard::peek(uint64_t address, uint64_t length) const {
  std::vector<uint8_t> bytes(length);
  memory_.read(address, bytes.data(), length);
  return bytes;
}

void EmulatedPcieCard::poke(uint64_t address, std::span<const uint8_t> bytes) {
  memory_.write(address, bytes.data(), bytes.size());
}

}  // namespace vantorel::platform
