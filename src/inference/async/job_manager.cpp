#include "inference/async/job_manager.h"

#include <limits>
#include <new>

#include "vcommon/log.h"

namespace vantorel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whether `done` is ready by the deadline of `timeoutMs` (tested once for 0 or less).
bool readyWithin(const std::future<StatusCode>& done, int64_t timeoutMs) {
  const auto deadline = deadlineAfter(timeoutMs);
  if (deadline == SteadyClock::time_point::max()) {
    done.wait();
    return true;
  }
  return done.wait_until(deadline) == std::future_status::ready;
}

// A map entry of its own, ready to be inserted into a map without allocating.
template <typename V>
typename std::map<int, V>::node_type entryOf(int id, V value) {
  std::map<int, V> one;
  one.emplace(id, std::move(value));
  return one.extract(one.begin());
}

}  // namespace

std::chrono::steady_clock::time_point deadlineAfter(int64_t timeoutMs) {
  const SteadyClock::time_point now = SteadyClock::now();
  if (timeoutMs <= 0) return now;
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr int64_t kNsPerMs = 1000000;
  if (timeoutMs > (kMaxNs - nowNs) / kNsPerMs) return SteadyClock::time_point::max();
  return now + std::chrono::nanoseconds(timeoutMs * kNsPerMs);
}

StatusCode AsyncInferJobManager::submit(int& jobId) {
  jobId = mNextJobId.fetch_add(1);
  // The job's entries are made, with their map nodes, before any of them is
  // registered: registering allocates nothing, and a submission that finds
  // no memory leaves nothing behind. Declared in this order, the future goes
  // before its promise on every way out, so no promise is broken (which
  // would itself need memory).
  JobIdPromiseMap::Entry promise;
  JobIdFutureMap::Entry future;
  std::map<int, Claim>::node_type claim;
  try {
    promise = entryOf(jobId, std::promise<StatusCode>());
    future = entryOf(jobId, promise.mapped().get_future());
    claim = entryOf(jobId, Claim::Waiting);
  } catch (const std::bad_alloc&) {
    return StatusCode::BadAlloc;
  }
  {
    std::lock_guard lock(mFutureMap.mutex());
    if (!mFutureMap.isOpen()) return StatusCode::Model_AsyncPipelineNotAlive;
    mFutureMap.entries().insert(std::move(future));
  }
  mFutureMap.notifyAll();
  {
    std::unique_lock lock(mPromiseMap.mutex());
    if (!mPromiseMap.isOpen()) {
      lock.unlock();
      std::future<StatusCode> back;
      mFutureMap.take(jobId, back, 1);
      return StatusCode::Model_AsyncPipelineNotAlive;
    }
    mPromiseMap.entries().insert(std::move(promise));
  }
  mPromiseMap.notifyAll();
  {
    // Without an entry (closed) the input stage refuses the job: it ends with the closed pipeline's code.
    std::lock_guard lock(mClaimMutex);
    if (!mClaimsClosed) mClaims.insert(std::move(claim));
  }
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::getOutput(int jobId, std::vector<tessar::Tensor>& outputs, int64_t timeoutMs) {
  std::future<StatusCode> done;
  if (mFutureMap.take(jobId, done, timeoutMs) != ClosableMapResult::Ok) {
    giveUp(jobId);
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (!done.valid()) {
    SPDLOG_ERROR("Unexpected code path reached. Internal implementation of AsyncInferJobManager is wrong.");
    giveUp(jobId);
    return StatusCode::InternalError;
  }
  if (!readyWithin(done, timeoutMs)) {
    SPDLOG_ERROR("Timeout occurred after waiting {} milliseconds for done_future.", timeoutMs);
    giveUp(jobId);
    return StatusCode::Model_AsyncPipelineTimeout;
  }
  const StatusCode result = done.get();
  if (result != StatusCode::OK) return result;
  std::vector<tessar::Tensor> taken;
  const ClosableMapResult found = mOutputsMap.take(jobId, taken, timeoutMs);
  if (found == ClosableMapResult::Ok) {
    outputs = std::move(taken);
    return StatusCode::OK;
  }
  giveUp(jobId);
  if (found == ClosableMapResult::Closed) return StatusCode::Model_AsyncPipelineNotAlive;
  SPDLOG_ERROR("Timeout occurred after waiting {} milliseconds for outputs.", timeoutMs);
  return StatusCode::Model_AsyncPipelineTimeout;
}

bool AsyncInferJobManager::waitFor(int jobId, int64_t timeoutMs) {
  JobIdFutureMap::Entry done;
  if (mFutureMap.take(jobId, done, timeoutMs) != ClosableMapResult::Ok) return false;
  bool finished = false;
  if (!done.mapped().valid()) {
    SPDLOG_ERROR("Unexpected code path reached. Internal implementation of AsyncInferJobManager is wrong.");
  } else {
    finished = readyWithin(done.mapped(), timeoutMs);
  }
  // Back even into a closed map, in the entry it was taken in: a wait leaves
  // the result for get(), also when memory has run out meanwhile.
  mFutureMap.restore(std::move(done));
  return finished;
}

StatusCode AsyncInferJobManager::setError(int jobId, StatusCode code) {
  forgetClaim(jobId);
  JobIdPromiseMap::Entry promise;
  const ClosableMapResult taken = mPromiseMap.take(jobId, promise, kResultTimeoutMs);
  // No outputs will come for this job: a refusal waiting for them goes.
  {
    std::lock_guard lock(mOutputsMap.mutex());
    mRefused.erase(jobId);
  }
  if (taken != ClosableMapResult::Ok) return StatusCode::Model_AsyncPipelineNotAlive;
  promise.mapped().set_value(code);
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::setOutputs(int jobId, std::vector<tessar::Tensor> outputs) {
  forgetClaim(jobId);
  bool stored = false;
  {
    std::lock_guard lock(mOutputsMap.mutex());
    if (!mOutputsMap.isOpen()) return StatusCode::Model_AsyncPipelineNotAlive;
    // A job whose future gave up keeps nothing.
    if (mRefused.erase(jobId) == 0) {
      mOutputsMap.entries().insert_or_assign(jobId, std::move(outputs));
      stored = true;
    }
  }
  if (stored) mOutputsMap.notifyAll();
  JobIdPromiseMap::Entry promise;
  if (mPromiseMap.take(jobId, promise, kResultTimeoutMs) != ClosableMapResult::Ok) {
    // Settled by close: its future yields the closed pipeline's code and
    // never asks for these outputs.
    if (stored) {
      std::lock_guard lock(mOutputsMap.mutex());
      mOutputsMap.entries().erase(jobId);
    }
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  promise.mapped().set_value(StatusCode::OK);
  return StatusCode::OK;
}

void AsyncInferJobManager::close() {
  // No input is read once close has returned: a conversion in progress ends
  // first, later ones are refused.
  {
    std::unique_lock lock(mClaimMutex);
    mClaimsClosed = true;
    mClaimCv.wait(lock, [this] {
      for (const auto& entry : mClaims) {
        if (entry.second == Claim::Reading) return false;
      }
      return true;
    });
    mClaims.clear();
  }
  mPromiseMap.close();
  mFutureMap.close();
  mOutputsMap.close();
  {
    std::lock_guard lock(mOutputsMap.mutex());
    mRefused.clear();
  }
  JobIdPromiseMap::Entry promise;
  while (mPromiseMap.takeFirst(promise)) promise.mapped().set_value(StatusCode::Model_AsyncPipelineNotAlive);
}

void AsyncInferJobManager::abandon(int jobId) {
  std::future<StatusCode> done;
  mFutureMap.take(jobId, done, 0);
  giveUp(jobId);
}

void AsyncInferJobManager::giveUp(int jobId) {
  revokeInputs(jobId);
  std::lock_guard lock(mOutputsMap.mutex());
  if (mOutputsMap.entries().erase(jobId) != 0 || !mOutputsMap.isOpen()) return;
  // Still pending: its outputs are dropped when they come. The promise map's
  // lock is taken inside the outputs map's, never the other way round.
  try {
    if (mPromiseMap.contains(jobId)) mRefused.insert(jobId);
  } catch (const std::bad_alloc&) {
    // Its outputs are then kept until the manager goes.
  }
}

void AsyncInferJobManager::revokeInputs(int jobId) {
  std::unique_lock lock(mClaimMutex);
  mClaimCv.wait(lock, [&] {
    const auto it = mClaims.find(jobId);
    return it == mClaims.end() || it->second != Claim::Reading;
  });
  const auto it = mClaims.find(jobId);
  if (it != mClaims.end()) it->second = Claim::Revoked;
}

void AsyncInferJobManager::forgetClaim(int jobId) {
  std::lock_guard lock(mClaimMutex);
  const auto it = mClaims.find(jobId);
  if (it != mClaims.end() && it->second != Claim::Reading) mClaims.erase(it);
}

bool AsyncInferJobManager::claimInputs(int jobId) {
  std::lock_guard lock(mClaimMutex);
  const auto it = mClaims.find(jobId);
  if (mClaimsClosed || it == mClaims.end()) return false;
  if (it->second == Claim::Revoked) {
    mClaims.erase(it);
    return false;
  }
  it->second = Claim::Reading;
  return true;
}

void AsyncInferJobManager::releaseInputs(int jobId) {
  {
    std::lock_guard lock(mClaimMutex);
    mClaims.erase(jobId);
  }
  mClaimCv.notify_all();
}

AsyncInferJobManager::Sizes AsyncInferJobManager::sizes() const {
  Sizes sizes;
  sizes.promises = mPromiseMap.size();
  sizes.futures = mFutureMap.size();
  sizes.outputs = mOutputsMap.size();
  {
    std::lock_guard lock(mOutputsMap.mutex());
    sizes.refused = mRefused.size();
  }
  std::lock_guard lock(mClaimMutex);
  sizes.claims = mClaims.size();
  return sizes;
}

}  // namespace vantorel
