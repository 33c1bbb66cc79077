/*
 * Runs a simulated USB service with a listing pipe and one pipe per device, each device also
 * getting a shared section. start() makes the sections once, opens every listener, then starts a
 * hang-up watcher, an accept thread per pipe and, for each accepted connection, a thread that
 * waits for the handshake answer before serving the listing or device requests. stop() undoes this
 * in a fixed order: listeners, then accept threads, then blocked waits and the watcher, and
 * finally the connection threads. The public class forwards to Impl, or sets knobs under
 * knobs_mutex_ that are read again for every request, and exposes counters, the request log and
 * device memory for inspection.
 */
#include "usb_service_sim/simulated_usb_service.h"

#include <sys/resource.h>

#include "service_impl.h"
#include "vcommon/log.h"

namespace vantorel::usb_sim {

// Linear search over devices_; an unknown id gives nullptr, and with duplicate ids the first
// device listed wins.
Device* SimulatedUsbService::Impl::device(uint32_t id) const {
  for (const auto& device : devices_) {
    if (device->spec.id == id) return device.get();
  }
  return nullptr;
}

bool SimulatedUsbService::Impl::start(std::string* error) {
  // Calling start() again while running does nothing and reports success.
  if (running_) return true;
  // stop() only acts once running_ is set, so a failure while making sections leaves the sections
  // made so far linked, for unlinkSections() to remove.
  auto fail = [&](const std::string& what, int code) {
    if (error != nullptr) *error = what + ": " + std::strerror(code);
    stop();
    return false;
  };
  int code = 0;
  // Sections outlive stop(): a later start() reuses them, and only restart() clears sections_made_
  // after unlinking them.
  if (!sections_made_) {
    for (auto& device : devices_) {
      if (!platform::SharedSection::create(device->sectionName, config_.sectionSize, device->section, code)) {
        // A leftover of our own is replaced by the platform: one still there is another user's.
        const std::string what = "cannot create section " + device->sectionName;
        return fail(code == EEXIST ? what + " (held by another user)" : what, code);
      }
      device->sectionLinked = true;
    }
    sections_made_ = true;
  }
  // Set before anything is opened, so that fail()'s stop() tears down whatever listeners and
  // threads exist by then; stopping_ is cleared so that waits and the watcher loop run again.
  stopping_ = false;
  running_ = true;
  if (!platform::MessagePipeListener::listen(platform::quendalMainPipeName(config_.prefix), main_listener_, code)) {
    return fail("cannot listen on " + platform::quendalMainPipeName(config_.prefix), code);
  }
  for (auto& device : devices_) {
    if (!platform::MessagePipeListener::listen(device->pipeName, device->listener, code)) {
      return fail("cannot listen on " + device->pipeName, code);
    }
  }
  if (!hangups_.open(code)) return fail("cannot watch connections", code);
  try {
    watcher_ = std::thread([this] { watchConnections(); });
    main_accept_thread_ = std::thread([this] { acceptLoop(main_listener_, nullptr); });
    for (auto& device : devices_) {
      Device* raw = device.get();
      device->acceptThread = std::thread([this, raw] { acceptLoop(raw->listener, raw); });
    }
  } catch (const std::system_error& failure) {
    // Threads already made are joinable, and the stop() inside fail() joins them.
    return fail("cannot start the service's threads", failure.code().value());
  }
  return true;
}

void SimulatedUsbService::Impl::stop() {
  if (!running_) return;
  // No new connection first, so a client whose request is cut short below
  // cannot reconnect to a service on its way out.
  main_listener_.shutdown();
  // Shutting every listener first makes each blocked accept() return Shutdown, so the joins below
  // cannot hang.
  for (auto& device : devices_) device->listener.shutdown();
  if (main_accept_thread_.joinable()) main_accept_thread_.join();
  for (auto& device : devices_) {
    if (device->acceptThread.joinable()) device->acceptThread.join();
  }
  main_listener_.close();
  for (auto& device : devices_) device->listener.close();

  // Each waker takes the mutex its waiters check stopping_ under, so a waiter cannot test the flag
  // just before it is set and then sleep through the notify.
  stopping_ = true;
  for (auto& device : devices_) {
    std::lock_guard lock(device->mutex);
    device->wakeAllWaits();
  }
  {
    std::lock_guard lock(stop_mutex_);
    stop_changed_.notify_all();
  }
  // Wakes the watcher's wait so that it sees stopping_ and leaves its loop.
  hangups_.wake();
  if (watcher_.joinable()) watcher_.join();

  // The list is taken under the lock but joined outside it, because each serving thread takes
  // connections_mutex_ as its last step and would block the join.
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& connection : connections_) connection->pipe.shutdown();
    all.swap(connections_);
  }
  // Every kept connection had its thread started, since keepConnection() is reached only after
  // startConnectionThread() succeeds.
  for (auto& connection : all) connection->thread.join();
  running_ = false;
}

void SimulatedUsbService::Impl::unlinkSections() {
  for (auto& device : devices_) {
    if (!device->sectionLinked) continue;
    int code = 0;
    // Unlink errors are dropped: the section counts as unlinked either way.
    platform::SharedSection::unlink(device->sectionName, code);
    device->sectionLinked = false;
  }
}

// Stops, unlinks, and wipes every device's memory, slots, blocks and lock state, so the next
// start() recreates the sections and begins from an empty device.
bool SimulatedUsbService::Impl::restart(std::string* error) {
  stop();
  unlinkSections();
  for (auto& device : devices_) {
    std::lock_guard lock(device->mutex);
    device->slots.clear();
    device->clientConnections.clear();
    device->blocks.clear();
    device->newestBlock.reset();
    device->extraGrants.clear();
    device->ddr.clear();
    for (auto& memory : device->onChip) memory.clear();
    device->locked = false;
    device->lockHolder = 0;
    device->token = 0;
    device->runPosted = false;
  }
  sections_made_ = false;
  return start(error);
}

// Stores the new connection and reaps finished ones in the same pass, so the list never grows past
// the connections still being served.
void SimulatedUsbService::Impl::keepConnection(std::unique_ptr<Connection> connection) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(connections_mutex_);
    connections_.push_back(std::move(connection));
    for (auto it = connections_.begin(); it != connections_.end();) {
      // next is saved first because splice moves the node into done. For example, [A finished, B,
      // C new] leaves connections_ as [B, C] and done as [A].
      auto next = std::next(it);
      if ((*it)->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  // A finished connection has set its flag as its last locked step, so these joins wait only for
  // that thread's return.
  for (auto& connection : done) connection->thread.join();
}

namespace {

// How many descriptors the process may have open, for the line of a shortage.
uint64_t openFileLimit() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<uint64_t>(limit.rlim_cur) : 0;
}

}  // namespace

void SimulatedUsbService::Impl::acceptLoop(platform::MessagePipeListener& listener, Device* device) {
  // A null device marks the listing pipe, which has no instance limit and no per-client counting.
  const std::string pipeName = device != nullptr ? device->pipeName : platform::quendalMainPipeName(config_.prefix);
  // A shortage is said once, at its first refusal, not for every connection
  // refused until a connection is served again.
  bool shortageSaid = false;
  for (;;) {
    MessagePipe pipe;
    int error = 0;
    const platform::PipeAccept outcome = listener.accept(pipe, error);
    // Only stop() makes the loop end; a refusal loops on to the next accept.
    if (outcome == platform::PipeAccept::Shutdown) return;
    if (outcome == platform::PipeAccept::Refused) {
      if (!shortageSaid) {
        SPDLOG_ERROR(
            "acceptLoop: no descriptor left for a connection of pipe '{}' ({}; {} may be open); answered busy, as are "
            "the next ones until one is free",
            pipeName, std::strerror(error), openFileLimit());
      }
      shortageSaid = true;
      continue;
    }
    // A busy machine must not keep the client from its answer: between the
    // accept and the answer only the counting holds the connection mutex, for
    // which the other pipes' accepts and ends of connections contend; the
    // thread is made and finished ones are joined outside it.
    int limit = -1;
    if (device != nullptr) {
      std::lock_guard knobs(knobs_mutex_);
      // -1 means no limit; the knob is read once per connection, so a change applies from the next
      // accept.
      limit = instance_limit_;
    }
    auto connection = std::make_unique<Connection>();
    connection->pipe = std::move(pipe);
    connection->device = device;
    platform::PeerCredentials peer;
    // Without peer credentials the client is 0, and all such connections share that key in
    // clientConnections.
    connection->client = connection->pipe.peerCredentials(peer, error) ? peer.pid : 0;
    bool busy = false;
    {
      std::lock_guard lock(connections_mutex_);
      // With a limit of 2 and two open connections on the device, the third is answered busy and
      // never counted; with a limit of 0 every device connection is refused.
      busy = device != nullptr && limit >= 0 && device->connections >= limit;
      if (busy) {
        busy_refusals_++;
      } else {
        // Counted before the client hears of it, so a client never sees fewer than it made.
        accepted_++;
        open_connections_++;
        if (device != nullptr) device->connections++;
        // Serials start at 1 and let the watcher tell this connection from a later one that reuses
        // its address.
        connection->serial = ++serials_;
      }
    }
    if (busy) {
      connection->pipe.answerHandshake(false);
      continue;
    }
    // Counted before its thread exists, so the decrement at the end of serveConnection() always
    // has a matching increment.
    countClientConnection(*connection, 1);
    try {
      startConnectionThread(*connection);
    } catch (const std::system_error& failure) {
      // Nothing of it was served: it goes as if it had never come, answered busy.
      {
        std::lock_guard lock(connections_mutex_);
        // The serial already taken stays used; only the counts are undone.
        accepted_--;
        open_connections_--;
        if (device != nullptr) device->connections--;
      }
      countClientConnection(*connection, -1);
      // Said before the client hears of it.
      if (!shortageSaid) {
        SPDLOG_ERROR(
            "acceptLoop: no thread for a connection of pipe '{}' ({}); answered busy, as are the next ones until one "
            "can be served",
            pipeName, failure.what());
      }
      connection->pipe.answerHandshake(false);
      shortageSaid = true;
      continue;
    }
    // Accepted once a thread serves it; that thread waits for this answer. A
    // client that has gone meanwhile ends it.
    connection->pipe.answerHandshake(true);
    // The release store pairs with the acquire wait in serveConnection(), so the serving thread
    // sees the pipe only after the answer has been written.
    connection->answered.store(true, std::memory_order_release);
    connection->answered.notify_one();
    // Reset once a connection is served, so the next shortage is logged again.
    shortageSaid = false;
    keepConnection(std::move(connection));
  }
}

// step is +1 or -1; an entry is erased when it reaches zero, so the map holds only clients that
// still have connections.
void SimulatedUsbService::Impl::countClientConnection(Connection& connection, int step) {
  if (connection.device == nullptr) return;
  Device& device = *connection.device;
  std::lock_guard lock(device.mutex);
  if ((device.clientConnections[connection.client] += step) == 0) device.clientConnections.erase(connection.client);
}

void SimulatedUsbService::Impl::startConnectionThread(Connection& connection) {
  {
    std::lock_guard knobs(knobs_mutex_);
    // The knob throws the same error a failed std::thread would, so acceptLoop() takes its real
    // refusal path.
    if (fail_threads_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // The reference stays valid because the Connection is heap-owned and only moved as a pointer
  // into connections_.
  connection.thread = std::thread([this, &connection] { serveConnection(connection); });
}

void SimulatedUsbService::Impl::serveConnection(Connection& connection) {
  // Once the accepting thread has answered the handshake: until then the
  // pipe is that thread's to answer on.
  connection.answered.wait(false, std::memory_order_acquire);
  if (connection.device == nullptr) {
    serveListing(connection.pipe);
  } else {
    serveDevice(connection, *connection.device);
  }
  // When a client's last connection to the device ends, releaseClient() frees what that client
  // held, unless a stop is under way.
  if (connection.device != nullptr) {
    Device& device = *connection.device;
    std::lock_guard lock(device.mutex);
    if (--device.clientConnections[connection.client] == 0) {
      device.clientConnections.erase(connection.client);
      // Connections a stop closed are the service's doing: the state stays for start().
      if (!stopping_) releaseClient(device, connection.client);
    }
  }
  std::lock_guard lock(connections_mutex_);
  connection.pipe.close();
  if (connection.device != nullptr) connection.device->connections--;
  open_connections_--;
  // Set last and under connections_mutex_, so the thread touches nothing of the Connection after
  // keepConnection() or stop() can see it finished.
  connection.finished = true;
}

void SimulatedUsbService::Impl::watchConnections() {
  // Rebuilt each round from watched_, in the same order as pipes, so the indices the wait returns
  // map back to a connection and its serial.
  std::vector<std::pair<Connection*, uint64_t>> watching;
  std::vector<const MessagePipe*> pipes;
  std::vector<size_t> gone;
  std::vector<Device*> woken;
  while (!stopping_) {
    {
      std::lock_guard lock(watch_mutex_);
      watching.clear();
      pipes.clear();
      for (Connection* connection : watched_) {
        // One already marked is looked at no more: its waits are ending.
        if (connection->peerClosed) continue;
        watching.emplace_back(connection, connection->serial);
        pipes.push_back(&connection->pipe);
      }
      hangups_.watch(pipes);
    }
    int error = 0;
    // A failed wait is retried after kWatchRetry instead of ending the watcher.
    if (!hangups_.wait(gone, error)) {
      std::this_thread::sleep_for(kWatchRetry);
      continue;
    }
    woken.clear();
    {
      std::lock_guard lock(watch_mutex_);
      for (const size_t index : gone) {
        const auto [connection, serial] = watching[index];
        // A connection no longer watched may be gone, its address taken by another.
        if (watched_.count(connection) == 0 || connection->serial != serial) continue;
        connection->peerClosed = true;
        woken.push_back(connection->device);
      }
    }
    // Woken outside watch_mutex_, under each device's own mutex, so that waits blocked on that
    // device see peerClosed.
    for (Device* device : woken) {
      std::lock_guard lock(device->mutex);
      device->wakeAllWaits();
    }
  }
}

// The wake makes the watcher rebuild its pipe list at once, so it includes this connection.
void SimulatedUsbService::Impl::watch(Connection& connection) {
  {
    std::lock_guard lock(watch_mutex_);
    watched_.insert(&connection);
  }
  connection.watched = true;
  hangups_.wake();
}

void SimulatedUsbService::Impl::unwatch(Connection& connection) {
  // The watch may still look at its descriptor until its next round: a
  // connection it finds unwatched is left alone.
  std::lock_guard lock(watch_mutex_);
  watched_.erase(&connection);
  connection.watched = false;
}

namespace {

// The struct size is counted too, so even empty-payload entries use up the budget.
size_t loggedBytes(const LoggedRequest& request) { return sizeof(LoggedRequest) + request.payload.size(); }

}  // namespace

void SimulatedUsbService::Impl::logRequest(uint32_t deviceId, uint32_t code, const uint8_t* payload, size_t size) {
  // Only the first kLoggedPayloadBytes of a payload are kept; the listing pipe logs an empty one.
  LoggedRequest request{deviceId, code, std::vector<uint8_t>(payload, payload + std::min(size, kLoggedPayloadBytes))};
  const size_t bytes = loggedBytes(request);
  std::lock_guard lock(log_mutex_);
  log_.push_back(std::move(request));
  log_bytes_ += bytes;
  // A long-running service keeps only the newest requests.
  while (log_bytes_ > kRequestLogBytes) {
    log_bytes_ -= loggedBytes(log_.front());
    log_.pop_front();
  }
}

RequestKnobs SimulatedUsbService::Impl::knobsFor(RequestId request) const {
  std::lock_guard lock(knobs_mutex_);
  const auto found = knobs_.find(request);
  // A request with no knobs set gets default RequestKnobs; a copy is returned, so the lock is not
  // held while it is used.
  return found == knobs_.end() ? RequestKnobs{} : found->second;
}

void SimulatedUsbService::Impl::serveListing(MessagePipe& pipe) {
  uint8_t request[8] = {};
  size_t received = 0;
  int error = 0;
  if (pipe.receive(request, sizeof(request), received, error) != PipeReceive::Complete) return;
  pending_++;
  // Fewer than 4 bytes log a word of 0; only an exact 4-byte list request gets a reply, and
  // anything else ends the connection unanswered.
  const uint32_t word = received >= 4 ? readRecord<uint32_t>(request) : 0;
  logRequest(kMainPipe, word, nullptr, 0);
  const RequestKnobs knobs = knobsFor(kListingRequest);
  // A delay cut short by stop(), or the drop knob, ends the connection without a reply.
  if ((knobs.delay.count() > 0 && !waitDelay(knobs.delay)) || knobs.dropConnection) {
    pending_--;
    return;
  }
  if (received == 4 && word == kQuendalListRequest) {
    std::optional<Listing> chosen;
    {
      std::lock_guard lock(knobs_mutex_);
      chosen = listing_;
    }
    // A set listing is sent as given, even if its count and entries disagree; the built one states
    // the full device count but sends at most kQuendalMaxDevices entries.
    Listing listing = chosen.value_or(Listing{});
    if (!chosen) {
      for (const auto& device : devices_) listing.entries.emplace_back(device->spec.id, device->spec.name);
      listing.count = static_cast<uint32_t>(listing.entries.size());
      if (listing.entries.size() > static_cast<size_t>(kQuendalMaxDevices)) listing.entries.resize(kQuendalMaxDevices);
    }
    // The reply is a 4-byte count followed by fixed-size entries, each an id at offset 0 and a
    // name at offset 4 cut to kNameBytes, with the rest zero-filled.
    std::vector<uint8_t> reply(4 + listing.entries.size() * sizeof(QuendalDeviceEntry), 0);
    std::memcpy(reply.data(), &listing.count, 4);
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      uint8_t* entry = reply.data() + 4 + i * sizeof(QuendalDeviceEntry);
      std::memcpy(entry, &listing.entries[i].first, 4);
      const std::string& name = listing.entries[i].second;
      std::memcpy(entry + 4, name.data(), std::min(name.size(), kNameBytes));
    }
    // Decremented before the send, so a client holding its answer never sees it as pending.
    pending_--;
    pipe.send(reply.data(), reply.size(), error);
    return;
  }
  pending_--;
}

bool SimulatedUsbService::Impl::waitDelay(std::chrono::milliseconds delay) {
  const auto until = Clock::now() + delay;
  std::unique_lock lock(stop_mutex_);
  // The predicate keeps spurious wakeups from ending the delay early; stop() notifies under
  // stop_mutex_, so the wake is not lost.
  stop_changed_.wait_until(lock, until, [&] { return stopping_.load(); });
  return !stopping_;
}

void SimulatedUsbService::Impl::serveDevice(Connection& connection, Device& device) {
  MessagePipe& pipe = connection.pipe;
  // The extra byte lets a message longer than kMaxRequest show up as MoreData.
  std::vector<uint8_t> message(kMaxRequest + 1);
  std::vector<uint8_t> reply;
  for (;;) {
    size_t received = 0;
    int error = 0;
    const PipeReceive outcome = pipe.receive(message.data(), message.size(), received, error);
    if (outcome == PipeReceive::Closed || outcome == PipeReceive::Failed) return;
    // A request stops being pending just before its answer goes out, so a
    // client that has its answer never sees it pending.
    struct Pending {
      std::atomic<size_t>& count;
      bool counted = true;
      explicit Pending(std::atomic<size_t>& c) : count(c) { count++; }
      ~Pending() { answered(); }
      void answered() {
        if (counted) count--;
        counted = false;
      }
    } pending(pending_);
    // An oversized message, or one too short to hold a code, gets kRefused and the connection
    // stays open.
    if (outcome == PipeReceive::MoreData || received < 4) {
      const auto refused = wordReply(kRefused);
      pending.answered();
      if (!pipe.send(refused.data(), refused.size(), error)) return;
      continue;
    }
    const uint32_t code = readRecord<uint32_t>(message.data());
    logRequest(device.spec.id, code, message.data() + 4, received - 4);
    // Knobs are keyed by the low 16 bits of the code, the same match countRequests() uses.
    const RequestKnobs knobs = knobsFor(static_cast<RequestId>(code & 0xffff));
    if (knobs.delay.count() > 0 && !waitDelay(knobs.delay)) return;
    if (knobs.dropConnection) return;
    reply.clear();
    // The payload is what follows the 4-byte code; a false result ends the connection without an
    // answer.
    const bool served = serveRequest(device, connection, code, message.data() + 4, received - 4, knobs, reply);
    // Any watch a request set up is removed before its answer goes out.
    if (connection.watched) unwatch(connection);
    if (!served) return;
    if (knobs.replyLengthDelta != 0) {
      // Never empty (an empty message reads as a closed pipe), never absurdly long.
      const int64_t length = std::clamp<int64_t>(static_cast<int64_t>(reply.size()) + knobs.replyLengthDelta, 1,
                                                 static_cast<int64_t>(kMaxRequest));
      // An 8-byte reply with a delta of +4 is padded to 12 bytes of 0xEE; a delta of -20 is
      // clamped to 1 byte.
      reply.resize(static_cast<size_t>(length), 0xEE);
    }
    pending.answered();
    if (!pipe.send(reply.data(), reply.size(), error)) return;
  }
}

SimulatedUsbService::SimulatedUsbService(ServiceConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

SimulatedUsbService::~SimulatedUsbService() = default;

bool SimulatedUsbService::start(std::string* error) { return impl_->start(error); }

void SimulatedUsbService::stop() { impl_->stop(); }

void SimulatedUsbService::unlinkSections() { impl_->unlinkSections(); }

bool SimulatedUsbService::restart(std::string* error) { return impl_->restart(error); }

const ServiceConfig& SimulatedUsbService::config() const { return impl_->config(); }

void SimulatedUsbService::setKnobs(RequestId request, RequestKnobs knobs) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->knobs_[request] = knobs;
}

// Restores every knob to its default and the inference latency to the configured one; the run hook
// is left as it was set.
void SimulatedUsbService::clearKnobs() {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->knobs_.clear();
  impl_->alloc_answer_ = AllocAnswer::Normal;
  impl_->listing_.reset();
  impl_->instance_limit_ = -1;
  impl_->slot_answer_.reset();
  impl_->infer_latency_ = impl_->config().inferLatency;
  impl_->fail_threads_ = false;
}

void SimulatedUsbService::setAllocAnswer(AllocAnswer answer) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->alloc_answer_ = answer;
}

void SimulatedUsbService::setListing(std::optional<Listing> listing) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->listing_ = std::move(listing);
}

void SimulatedUsbService::setInstanceLimit(int limit) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->instance_limit_ = limit;
}

void SimulatedUsbService::setSlotAnswer(std::optional<uint32_t> slot) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->slot_answer_ = slot;
}

void SimulatedUsbService::setInferLatency(std::chrono::microseconds latency) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->infer_latency_ = latency;
}

// Frees the device lock and any posted run and wakes both kinds of waiter; token and lockHolder
// are left as they are.
void SimulatedUsbService::dropLocks(uint32_t deviceId) {
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return;
  std::lock_guard lock(device->mutex);
  device->locked = false;
  device->runPosted = false;
  device->lockFreed.notify_all();
  device->runChanged.notify_all();
}

void SimulatedUsbService::setThreadStartFailure(bool fail) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->fail_threads_ = fail;
}

void SimulatedUsbService::setRunHook(RunHook hook) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->run_hook_ = std::move(hook);
}

std::vector<LoggedRequest> SimulatedUsbService::requests() const {
  std::lock_guard lock(impl_->log_mutex_);
  // A copy is taken under the lock, so callers can read it while requests keep arriving.
  return {impl_->log_.begin(), impl_->log_.end()};
}

size_t SimulatedUsbService::countRequests(RequestId request) const {
  std::lock_guard lock(impl_->log_mutex_);
  return static_cast<size_t>(std::count_if(impl_->log_.begin(), impl_->log_.end(), [&](const LoggedRequest& r) {
    // Listing-pipe entries are never counted, whatever their code.
    return r.deviceId != kMainPipe && (r.code & 0xffff) == request;
  }));
}

void SimulatedUsbService::clearRequests() {
  std::lock_guard lock(impl_->log_mutex_);
  impl_->log_.clear();
  impl_->log_bytes_ = 0;
}

std::vector<uint8_t> SimulatedUsbService::peekDdr(uint32_t deviceId, uint64_t address, uint64_t size) const {
  // Unknown devices give size zero bytes, not an error.
  std::vector<uint8_t> bytes(size);
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return bytes;
  std::lock_guard lock(device->mutex);
  device->ddr.read(address, bytes.data(), size);
  return bytes;
}

void SimulatedUsbService::pokeDdr(uint32_t deviceId, uint64_t address, const std::vector<uint8_t>& bytes) {
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return;
  std::lock_guard lock(device->mutex);
  device->ddr.write(address, bytes.data(), bytes.size());
}

std::vector<uint8_t> SimulatedUsbService::peekOnChip(uint32_t deviceId, uint32_t tag, uint64_t offset,
                                                     uint64_t size) const {
  std::vector<uint8_t> bytes(size);
  Device* device = impl_->device(deviceId);
  // Tags run from 1 to kRegionTags and index onChip at tag - 1; a tag outside that range gives
  // zeros.
  if (device == nullptr || tag < 1 || tag > kRegionTags) return bytes;
  std::lock_guard lock(device->mutex);
  device->onChip[tag - 1].read(offset, bytes.data(), size);
  return bytes;
}

std::map<uint64_t, uint64_t> SimulatedUsbService::allocations(uint32_t deviceId) const {
  std::map<uint64_t, uint64_t> blocks;
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return blocks;
  std::lock_guard lock(device->mutex);
  // Maps each block's start address to its size.
  for (const auto& [start, block] : device->blocks) blocks.emplace(start, block.size);
  return blocks;
}

LockState SimulatedUsbService::lockState(uint32_t deviceId) const {
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return {};
  std::lock_guard lock(device->mutex);
  // A posted run counts as running only until runEnd has passed.
  return {device->locked, device->token, device->runPosted && Clock::now() < device->runEnd, device->runWaits};
}

size_t SimulatedUsbService::connectionCount() const {
  std::lock_guard lock(impl_->connections_mutex_);
  return impl_->open_connections_;
}

size_t SimulatedUsbService::pendingRequests() const { return impl_->pending_; }

size_t SimulatedUsbService::sectionCount() const {
  return static_cast<size_t>(std::count_if(impl_->devices_.begin(), impl_->devices_.end(),
                                           [](const auto& device) { return device->sectionLinked; }));
}

uint64_t SimulatedUsbService::slotCollisions() const { return impl_->collisions_; }

uint64_t SimulatedUsbService::busyRefusals() const { return impl_->busy_refusals_; }

uint64_t SimulatedUsbService::acceptedConnections() const { return impl_->accepted_; }

}  // namespace vantorel::usb_sim
