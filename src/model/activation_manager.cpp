/*
 * Places a model's activation copies and hands out the slots that select them. initialize reads
 * the model file once and fills one of two kinds of table. The first is a single offset table:
 * every bundle at offset 0, or two slots where slot 1 moves each bundle's input-to-output span
 * past the program sections of a reference core. The second, for relocatable multi-activation
 * models, is a pair of input and output tables built from offset groups: bundles joined by shared
 * relocation blocks, each group stepping by its aligned block sizes per slot. acquire, release and
 * close then share one bitmask of slot flags, taken lock-free and waited on under a mutex, and
 * getActivationOffset maps a bundle and slot to its byte offset.
 */
#include "model/activation_manager.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "hwprof/hardware_description.h"
#include "model/internal_utils.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Start of every slot-1 area in calcActivationOffsets, and the unit to which each block size is
// rounded up before it adds to a group's stride.
constexpr uint64_t kActivationAlignment = 4096;
// Kinds of OffsetGroup: the input side or the output side of a bundle that shares no block, or a
// set of bundles that share blocks (both sides).
constexpr uint8_t kInputGroup = 0;
constexpr uint8_t kOutputGroup = 1;
constexpr uint8_t kSharedGroup = 2;

bool isProgramSection(uint32_t type) { return (type >= 15 && type <= 20) || type == 30; }
// Only blocks of these kinds may back an input or output designation; any other kind fails
// buildOffsetGroups.
bool isActivationBlock(uint8_t kind) { return kind == 1 || kind == 2; }

// The first rmem id, in bundle order, of either type pair decides the mode; without one it is 0,
// and initialize treats any nonzero mode as multi activation.
uint8_t activationMode(const zft::ZFT& zft) {
  for (const zft::Bundle& bundle : zft.getBundles()) {
    for (const zft::RmemId& rmem : bundle.getRmemIds()) {
      if (rmem.type == 13 || rmem.type == 14) return 1;
      if (rmem.type == 16 || rmem.type == 17) return 2;
    }
  }
  return 0;
}

// The blocks of every relocation record of a bundle, by start; the first record naming a start wins.
std::map<uint64_t, zft::RelocationBlock> blockMapOf(const zft::Bundle& bundle) {
  std::map<uint64_t, zft::RelocationBlock> blocks;
  for (const zft::RelocationInfo& record : bundle.getRelocationInfo()) {
    for (const auto& [start, block] : record.blocks) blocks.emplace(start, block);
  }
  return blocks;
}

// Effective addresses of designations on many cores, each core's registers read once.
class AddressResolver {
 public:
  explicit AddressResolver(const hwprof::HardwareDescription& hardware) : hardware_(hardware) {}

  // Registers are read only for placements with flag 0, once per core, and cached; an address that
  // effectiveAddress rejects gives one error line and false.
  bool resolve(const zft::Placement& placement, uint64_t& address) {
    const CoreId core = effectiveCoreId(placement);
    if (placement.flag == 0 && registers_.count(core) == 0) {
      CoreRegisters read;
      if (readCoreRegisters(core, hardware_, read) != StatusCode::OK) return false;
      registers_[core] = read;
    }
    if (effectiveAddress(placement, registers_, address)) return true;
    SPDLOG_ERROR("Model file value out of range: 0x{:x} on core 0x{:x}", placement.address, coreWord(core));
    return false;
  }

 private:
  const hwprof::HardwareDescription& hardware_;
  std::map<CoreId, CoreRegisters> registers_;
};

}  // namespace

// Releases this guard's slot first, then takes the other's and leaves the other empty, so the slot
// is released once, by this guard.
ActivationSlotGuard& ActivationSlotGuard::operator=(ActivationSlotGuard&& other) noexcept {
  if (this != &other) {
    reset();
    mManager = other.mManager;
    mSlot = other.mSlot;
    other.mManager = nullptr;
    other.mSlot = -1;
  }
  return *this;
}

// Empty after the call, so a second reset or the destructor releases nothing.
void ActivationSlotGuard::reset() {
  if (mManager != nullptr && mSlot >= 0) mManager->release(mSlot);
  mManager = nullptr;
  mSlot = -1;
}

// A bitmask of one free slot until initialize replaces it.
ActivationManager::ActivationManager() { resetSlots(1); }

// One 64-bit word per 64 slots, rounded up, with every slot's flag cleared: with 70 slots, word 0
// stores 0 and word 1 stores ~0 << 6, bits 6 to 63 set. Flags taken before are dropped with the
// old array.
void ActivationManager::resetSlots(int32_t slots) {
  mSlotWords = (static_cast<size_t>(slots) + 63) / 64;
  mSlotInUse = std::make_unique<std::atomic<uint64_t>[]>(mSlotWords);
  for (size_t w = 0; w < mSlotWords; ++w) {
    // Flags past the last slot stay set, so they are never taken.
    const size_t used = std::min<size_t>(64, static_cast<size_t>(slots) - w * 64);
    mSlotInUse[w].store(used == 64 ? 0 : ~uint64_t{0} << used);
  }
}

// Takes the lowest clear flag of the first word that has one; ~flags & (flags + 1) isolates it, so
// flags 0b0111 give 0b1000, slot w * 64 + 3. A failed compare_exchange reloads flags and retries,
// a full word moves on, and -1 means every word is full.
int32_t ActivationManager::tryTakeSlot() {
  for (size_t w = 0; w < mSlotWords; ++w) {
    uint64_t flags = mSlotInUse[w].load();
    while (flags != ~uint64_t{0}) {
      const uint64_t lowest = ~flags & (flags + 1);
      if (mSlotInUse[w].compare_exchange_weak(flags, flags | lowest)) {
        return static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(lowest)));
      }
    }
  }
  return -1;
}

// Recomputes everything from the model file; on a failure it returns before mNumSlots and the
// flags change. A non-relocatable model, or a relocatable one without multi activation, gets one
// table whose row width is the slot count; a relocatable multi-activation model gets offset groups
// and the input and output tables.
StatusCode ActivationManager::initialize(const zft::ZFT& zft, bool relocatable, int32_t configSlots,
                                         const hwprof::HardwareDescription& hardware) {
  mOffsets.clear();
  mInputOffsets.clear();
  mOutputOffsets.clear();
  mMode = activationMode(zft);
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  int32_t slots = 1;
  if (!relocatable) {
    mOffsets = calcActivationOffsets(bundles, mMode != 0, hardware);
    if (mOffsets.empty()) return StatusCode::Model_BrokenZFT;
    // Each row is {0} for single activation or {0, offset} for multi activation, so this is 1 or
    // 2.
    slots = static_cast<int32_t>(mOffsets.front().size());
  } else {
    if (!buildOffsetGroups(zft, mOffsetGroups)) return StatusCode::Model_BrokenZFT;
    if (mMode != 0) {
      // A KV-cache model keeps one activation area.
      const bool kvCache = std::any_of(bundles.begin(), bundles.end(), [](const zft::Bundle& bundle) {
        const auto& ids = bundle.getRmemIds();
        return std::any_of(ids.begin(), ids.end(), [](const zft::RmemId& r) { return r.type == rmem_type::kCacheSize; });
      });
      // Without a KV cache the configured count is used; zero or a negative count gives one slot.
      slots = kvCache ? 1 : (configSlots > 0 ? configSlots : 1);
      const StatusCode status =
          calcRelocatedActivationOffsets(mOffsetGroups, bundles.size(), slots, mInputOffsets, mOutputOffsets);
      if (status != StatusCode::OK) return status;
    } else {
      SPDLOG_WARN("Relocation supported models are recommended to support Multi activation.");
      mOffsets = calcActivationOffsets(bundles, false, hardware);
      if (mOffsets.empty()) return StatusCode::Model_BrokenZFT;
      slots = static_cast<int32_t>(mOffsets.front().size());
    }
  }
  mNumSlots = slots;
  resetSlots(slots);
  return StatusCode::OK;
}

// Joins bundles with union-find whenever two of them meet a block with the same start. It then
// makes two groups (input, output) for each bundle left alone and one shared group for each joined
// set. A group's stride is the sum of its blocks' sizes, each rounded up to 4096.
bool ActivationManager::buildOffsetGroups(const zft::ZFT& zft, std::vector<OffsetGroup>& groups) {
  groups.clear();
  mHasSharedGroup = false;
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  const int32_t count = static_cast<int32_t>(bundles.size());
  std::vector<int32_t> parents(bundles.size());
  for (int32_t i = 0; i < count; ++i) parents[i] = i;
  // Start of each block met so far, mapped to the first bundle that met it.
  std::unordered_map<uint64_t, int32_t> firstUser;
  // Per bundle: the blocks met through its input and its output designations,
  // once per designation.
  std::vector<std::vector<zft::RelocationBlock>> inputBlocks(bundles.size()), outputBlocks(bundles.size());

  for (int32_t i = 0; i < count; ++i) {
    const std::map<uint64_t, zft::RelocationBlock> blockMap = blockMapOf(bundles[i]);
    const auto visit = [&](const auto& records, bool isInput) {
      const char* side = isInput ? "input" : "output";
      for (const auto& record : records) {
        for (const zft::Placement& placement : record.placements) {
          zft::RelocationBlock block;
          // The placement must fall inside a block of this bundle's own relocation records.
          if (!findBlock(blockMap, placement.address, block)) {
            SPDLOG_ERROR("Unable to find {} block 0x{:x}.", side, placement.address);
            return false;
          }
          if (!isActivationBlock(block.kind)) {
            SPDLOG_ERROR("BlockType error with {} block 0x{:x}", side, placement.address);
            return false;
          }
          (isInput ? inputBlocks : outputBlocks)[i].push_back(block);
          const auto [user, inserted] = firstUser.emplace(block.address, i);
          // A block met by another bundle joins the two sets: bundle 0 writing a block at 0x1000
          // and bundle 1 reading it put both under one root.
          if (!inserted && user->second != i) parents[findRoot(parents, i)] = findRoot(parents, user->second);
        }
      }
      return true;
    };
    if (!visit(bundles[i].getInputs(), true) || !visit(bundles[i].getOutputs(), false)) return false;
  }

  std::map<int32_t, std::vector<int32_t>> members;
  // Keyed by root in a std::map, so groups come out by ascending root, and each member list by
  // ascending bundle index.
  for (int32_t i = 0; i < count; ++i) members[findRoot(parents, i)].push_back(i);

  const auto addStride = [](uint64_t& stride, const zft::RelocationBlock& block) {
    uint64_t aligned = 0;
    // A block of 5000 bytes adds 8192; a size whose rounding or sum overflows fails the whole
    // build.
    if (alignUp(block.size, kActivationAlignment, aligned) && !__builtin_add_overflow(stride, aligned, &stride)) {
      return true;
    }
    SPDLOG_ERROR("Model file value out of range: {} in Blocks[0x{:x}]", block.size, block.address);
    return false;
  };
  for (const auto& [root, bundlesOfGroup] : members) {
    if (bundlesOfGroup.size() == 1) {
      const int32_t b = bundlesOfGroup.front();
      for (const uint8_t kind : {kInputGroup, kOutputGroup}) {
        OffsetGroup group;
        group.bundles = {b};
        group.kind = kind;
        for (const zft::RelocationBlock& block : kind == kInputGroup ? inputBlocks[b] : outputBlocks[b]) {
          // A block met through several designations counts each time.
          if (!addStride(group.stride, block)) return false;
          group.blocks.emplace(block.address, block);
        }
        groups.push_back(std::move(group));
      }
      continue;
    }
    OffsetGroup group;
    group.bundles = bundlesOfGroup;
    group.kind = kSharedGroup;
    for (const int32_t b : bundlesOfGroup) {
      for (const auto* list : {&inputBlocks[b], &outputBlocks[b]}) {
        for (const zft::RelocationBlock& block : *list) {
          // Here a block met by several designations or bundles is keyed by its start and adds to
          // the stride only the first time.
          if (group.blocks.emplace(block.address, block).second && !addStride(group.stride, block)) return false;
        }
      }
    }
    groups.push_back(std::move(group));
    // Set when any joined set has more than one bundle.
    mHasSharedGroup = true;
  }
  return true;
}

// Returns a free slot, or -1 once closed. The fast path takes a flag without the mutex; otherwise
// the caller waits on mSlotFreed and retries after each wake, spurious ones included, until a slot
// frees or close is called.
int32_t ActivationManager::acquire() {
  if (mClosed.load()) return -1;
  const int32_t slot = tryTakeSlot();
  if (slot >= 0) return slot;
  std::unique_lock lock(mMutex);
  // Counted before the retry under the mutex. A release that clears a flag before the count rises
  // is seen by the retry; one that clears it later sees the count and notifies under the mutex,
  // after this thread sleeps.
  mWaiters.fetch_add(1);
  for (;;) {
    if (mClosed.load()) break;
    const int32_t taken = tryTakeSlot();
    if (taken >= 0) {
      mWaiters.fetch_sub(1);
      return taken;
    }
    mSlotFreed.wait(lock);
  }
  mWaiters.fetch_sub(1);
  return -1;
}

// A -1 from a closed manager still makes a guard; its reset releases nothing.
ActivationSlotGuard ActivationManager::acquireSlot() { return ActivationSlotGuard(*this, acquire()); }

// A slot outside 0 to mNumSlots - 1 is logged and ignored; otherwise its flag is cleared and, only
// when someone waits, one waiter is woken.
void ActivationManager::release(int32_t slot) {
  if (slot < 0 || slot >= mNumSlots) {
    SPDLOG_ERROR("Received a release request with an invalid act_idx {}.", slot);
    return;
  }
  mSlotInUse[static_cast<size_t>(slot) / 64].fetch_and(~(uint64_t{1} << (slot % 64)));
  if (mWaiters.load() > 0) {
    // A waiter that missed the cleared flag holds the mutex until it sleeps.
    { std::lock_guard lock(mMutex); }
    mSlotFreed.notify_one();
  }
}

void ActivationManager::close() {
  {
    std::lock_guard lock(mMutex);
    // Set under the mutex so that a waiter between its closed check and its sleep cannot miss the
    // notify_all; slots already held stay held.
    mClosed.store(true);
  }
  mSlotFreed.notify_all();
}

// Clears the flag under the mutex, so later acquire calls take slots again; it wakes no one.
void ActivationManager::reopen() {
  std::lock_guard lock(mMutex);
  mClosed.store(false);
}

// Popcount of all words minus the padding flags set by resetSlots: 70 slots in two words subtract
// 128 - 70 = 58.
int32_t ActivationManager::slotsInUse() const {
  int32_t inUse = 0;
  for (size_t w = 0; w < mSlotWords; ++w) inUse += __builtin_popcountll(mSlotInUse[w].load());
  // Minus the flags past the last slot.
  return inUse - static_cast<int32_t>(mSlotWords * 64 - static_cast<size_t>(mNumSlots));
}

// A bundle or slot outside its table gives one error line and 0.
uint64_t ActivationManager::getActivationOffset(int32_t bundle, int32_t slot, bool isInput) const {
  // Relocatable multi-activation models fill the input and output tables,
  // every other model the one table; each reads the table it has.
  const std::vector<std::vector<uint64_t>>& table =
      mInputOffsets.empty() ? mOffsets : (isInput ? mInputOffsets : mOutputOffsets);
  if (bundle < 0 || static_cast<size_t>(bundle) >= table.size() || slot < 0 ||
      static_cast<size_t>(slot) >= table[bundle].size()) {
    SPDLOG_ERROR("No activation offset for bundle {} in slot {}.", bundle, slot);
    return 0;
  }
  return table[bundle][slot];
}

// Single activation gives each bundle the row {0}. Multi activation takes the core of bundle 0's
// first section designation as reference and starts a free area at the end of the program sections
// on that core, rounded up to 4096. Each bundle then gets the row {0, offset}, which moves its
// span (lowest input to highest output end) into that area, one bundle after another. Any failure
// gives an empty table.
std::vector<std::vector<uint64_t>> calcActivationOffsets(const std::vector<zft::Bundle>& bundles, bool multiActivation,
                                                         const hwprof::HardwareDescription& hardware) {
  if (bundles.empty()) {
    SPDLOG_ERROR("The model has no bundle to place activations for.");
    return {};
  }
  if (!multiActivation) return std::vector<std::vector<uint64_t>>(bundles.size(), std::vector<uint64_t>{0});

  const auto& sections = bundles.front().getSectionBinaryList();
  if (sections.empty() || sections.front().placements.empty()) {
    SPDLOG_ERROR("No reference core for the activation offsets: bundle 0 has no section designation.");
    return {};
  }
  const CoreId reference = sections.front().placements.front().core_config.core_id;
  const uint32_t referenceWord = coreWord(reference);
  // Exact core match, or a placement in multi-core mode anywhere in the reference's cluster.
  const auto matches = [&](const zft::Placement& placement) {
    return coreWord(effectiveCoreId(placement)) == referenceWord ||
           (placement.core_config.core_mode == static_cast<uint32_t>(CoreMode::Multi) &&
            placement.core_config.core_id.cluster == reference.cluster);
  };
  const auto outOfRange = [](uint64_t value, const char* list, size_t index) {
    SPDLOG_ERROR("Model file value out of range: {} in {}[{}]", value, list, index);
    return std::vector<std::vector<uint64_t>>{};
  };

  // Shared by all loops below, so each core's registers are read at most once.
  AddressResolver resolver(hardware);
  uint64_t end = 0;
  for (const zft::Bundle& bundle : bundles) {
    for (size_t s = 0; s < bundle.getSectionBinaryList().size(); ++s) {
      const zft::SectionBinary& section = bundle.getSectionBinaryList()[s];
      if (!isProgramSection(section.type)) continue;
      for (const zft::Placement& placement : section.placements) {
        // Program sections count only on the reference core itself, not through matches.
        if (coreWord(effectiveCoreId(placement)) != referenceWord) continue;
        uint64_t address = 0, sectionEnd = 0;
        if (!resolver.resolve(placement, address)) return {};
        if (__builtin_add_overflow(address, section.size, &sectionEnd)) return outOfRange(section.size, "Section Binaries", s);
        end = std::max(end, sectionEnd);
      }
    }
  }
  uint64_t base = 0;
  // Sections ending at 0x12345 put the first bundle's area at 0x13000.
  if (!alignUp(end, kActivationAlignment, base)) return outOfRange(end, "Section Binaries", 0);

  std::vector<std::vector<uint64_t>> offsets;
  for (size_t b = 0; b < bundles.size(); ++b) {
    const zft::Bundle& bundle = bundles[b];
    uint32_t inputBlock = 0, outputBlock = 0;
    // outputBlock feeds the output area sizes below.
    if (readChannelBlocks(bundle, hardware, inputBlock, outputBlock) != StatusCode::OK) return {};
    uint64_t low = std::numeric_limits<uint64_t>::max();
    bool hasInput = false;
    for (const zft::Input& input : bundle.getInputs()) {
      for (const zft::Placement& placement : input.placements) {
        if (!matches(placement)) continue;
        uint64_t address = 0;
        if (!resolver.resolve(placement, address)) return {};
        low = std::min(low, address);
        hasInput = true;
      }
    }
    uint64_t high = 0;
    for (size_t i = 0; i < bundle.getOutputs().size(); ++i) {
      const zft::Output& output = bundle.getOutputs()[i];
      uint64_t size = 0;
      if (tensorAreaSize(output, static_cast<int>(i), bundle.getSequenceLengths(), outputBlock, size) !=
          StatusCode::OK) {
        return {};
      }
      for (const zft::Placement& placement : output.placements) {
        if (!matches(placement)) continue;
        uint64_t address = 0, outputEnd = 0;
        if (!resolver.resolve(placement, address)) return {};
        if (__builtin_add_overflow(address, size, &outputEnd)) return outOfRange(size, "outputs", i);
        high = std::max(high, outputEnd);
      }
    }
    // Without an input on the reference core, or with outputs ending below the
    // lowest input, the bundle's activation span has no meaning.
    if (!hasInput || high < low) {
      SPDLOG_ERROR("Bundle {} has no activation span on the reference core 0x{:x}: inputs from 0x{:x}, outputs up to 0x{:x}.",
                   b, referenceWord, low, high);
      return {};
    }
    // Modular: slot 1 moves the lowest input to base.
    offsets.push_back({0, base - low});
    // With low 0x8000 and base 0x13000 the offset above is 0xB000; the next bundle's area starts
    // after this span, rounded up, so a span of 0x2800 moves base to 0x16000.
    uint64_t next = 0;
    if (__builtin_add_overflow(base, high - low, &next) || !alignUp(next, kActivationAlignment, base)) {
      return outOfRange(high - low, "Bundles", b);
    }
  }
  return offsets;
}

// Each block start maps to the last group, by index, that contains it; insert_or_assign lets later
// groups win.
std::map<uint64_t, size_t> slotAreaHolders(const std::vector<OffsetGroup>& groups) {
  std::map<uint64_t, size_t> holders;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const auto& entry : groups[g].blocks) holders.insert_or_assign(entry.first, g);
  }
  return holders;
}

// Gives each bundle side an offset of slot * stride per slot, the stride being that of the group
// holding the first block, by address, of the group. Input groups fill only inputOffsets, output
// groups only outputOffsets, shared groups both; every bundle must end with both sides filled for
// every slot.
StatusCode calcRelocatedActivationOffsets(const std::vector<OffsetGroup>& groups, size_t bundleCount, int32_t slots,
                                          std::vector<std::vector<uint64_t>>& inputOffsets,
                                          std::vector<std::vector<uint64_t>>& outputOffsets) {
  inputOffsets.assign(bundleCount, {});
  outputOffsets.assign(bundleCount, {});
  const std::map<uint64_t, size_t> holders = slotAreaHolders(groups);
  for (size_t g = 0; g < groups.size(); ++g) {
    const OffsetGroup& group = groups[g];
    // The copies of a block lie one stride of its holder apart, so a bundle
    // side whose block another group holds moves by that group's stride.
    uint64_t stride = group.stride;
    std::optional<size_t> firstHolder;
    for (const auto& entry : group.blocks) {
      const size_t holder = holders.at(entry.first);
      // With one slot every offset is 0, so differing strides matter only from two slots on.
      if (firstHolder && groups[holder].stride != stride && slots > 1) {
        SPDLOG_ERROR(
            "Offset group {} lies in slot areas of strides 0x{:x} (group {}) and 0x{:x} (group {}): its addresses "
            "have no one offset per slot.",
            g, stride, *firstHolder, groups[holder].stride, holder);
        return StatusCode::Model_BrokenZFT;
      }
      if (!firstHolder) {
        stride = groups[holder].stride;
        firstHolder = holder;
      }
    }
    // A group without blocks keeps its own stride here.
    std::vector<uint64_t> offsets;
    for (int32_t slot = 0; slot < slots; ++slot) {
      uint64_t offset = 0;
      // Slot 3 at stride 0x3000 gives 0x9000.
      if (__builtin_mul_overflow(static_cast<uint64_t>(slot), stride, &offset)) {
        SPDLOG_ERROR("Activation offset out of range: slot {} at stride {}.", slot, stride);
        return StatusCode::Model_BrokenZFT;
      }
      offsets.push_back(offset);
    }
    if (group.kind > kSharedGroup) {
      SPDLOG_ERROR("Unexpected offset group {}.", group.kind);
      return StatusCode::Model_BrokenZFT;
    }
    for (const int32_t b : group.bundles) {
      if (b < 0 || static_cast<size_t>(b) >= bundleCount) {
        SPDLOG_ERROR("Offset group names bundle {} of {}.", b, bundleCount);
        return StatusCode::Model_BrokenZFT;
      }
      // A bundle named by more than one group keeps the offsets of the last.
      if (group.kind != kOutputGroup) inputOffsets[b] = offsets;
      if (group.kind != kInputGroup) outputOffsets[b] = offsets;
    }
  }
  // A lone bundle fills both sides through its two groups and a joined one through its shared
  // group; a bundle left short fails the model.
  for (size_t b = 0; b < bundleCount; ++b) {
    if (inputOffsets[b].size() != static_cast<size_t>(slots) || outputOffsets[b].size() != static_cast<size_t>(slots)) {
      SPDLOG_ERROR("ZFT doesn't have enough activation information for each bundle.");
      return StatusCode::Model_BrokenZFT;
    }
  }
  return StatusCode::OK;
}

// Follows parent links to the root without compressing them; the union in buildOffsetGroups links
// only root to root, so the walk ends.
int32_t findRoot(const std::vector<int32_t>& parents, int32_t i) {
  while (parents[i] != i) i = parents[i];
  return i;
}

// Finds the block with the greatest start at or below the address, if the address lies before that
// start plus its size: with a block at 0x1000 of size 0x800, 0x17FF is found and 0x1800 is not; an
// address below every start is not.
bool findBlock(const std::map<uint64_t, zft::RelocationBlock>& blockMap, uint64_t address,
               zft::RelocationBlock& block) {
  auto next = blockMap.upper_bound(address);
  if (next == blockMap.begin()) return false;
  const auto& [start, candidate] = *std::prev(next);
  if (address - start >= candidate.size) return false;
  block = candidate;
  // The map key is the block's start, whatever the record says.
  block.address = start;
  return true;
}

}  // namespace vantorel
