#pragma once

// Where an asynchronous request and its result meet: job ids, the done
// promise and future of every job, its outputs, and who may still read the
// job's inputs. The pipeline and every future of its jobs share one manager,
// so a future can still ask after the pipeline (or its model) is gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "nqruntime/status_code.h"
#include "tessar/tensor.h"

namespace vantorel {

enum class ClosableMapResult : uint8_t { Ok = 0, Timeout = 1, Closed = 2 };

// The deadline of a wait of `timeoutMs` milliseconds from now: now for 0 or
// less, the largest time point (no limit) when the sum does not fit.
std::chrono::steady_clock::time_point deadlineAfter(int64_t timeoutMs);

// An ordered map from job id to value that can be closed. Entries still
// present can be taken from a closed map.
template <typename V>
class ClosableMap {
 public:
  // One entry out of the map, its value in place: taking one constructs no
  // value and allocates nothing (a promise made to receive one would).
  using Entry = typename std::map<int, V>::node_type;

  ClosableMapResult insert(int id, V value) {
    {
      std::lock_guard lock(mMutex);
      if (!mIsOpen) return ClosableMapResult::Closed;
      mMap.insert_or_assign(id, std::move(value));
    }
    mCv.notify_all();
    return ClosableMapResult::Ok;
  }

  // Puts back an entry its taker took only to look at, closed or not: the
  // map holds what it held before. Allocates nothing.
  void restore(Entry&& entry) {
    {
      std::lock_guard lock(mMutex);
      mMap.insert(std::move(entry));
    }
    mCv.notify_all();
  }

  ClosableMapResult take(int id, V& out, int64_t timeoutMs) {
    Entry entry;
    const ClosableMapResult result = take(id, entry, timeoutMs);
    if (result == ClosableMapResult::Ok) out = std::move(entry.mapped());
    return result;
  }

  ClosableMapResult take(int id, Entry& out, int64_t timeoutMs) {
    const auto deadline = deadlineAfter(timeoutMs);
    std::unique_lock lock(mMutex);
    const auto present = [&] { return mMap.count(id) != 0 || !mIsOpen; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      mCv.wait(lock, present);
    } else if (!present() && deadline > std::chrono::steady_clock::now()) {
      mCv.wait_until(lock, deadline, present);
    }
    const auto it = mMap.find(id);
    if (it != mMap.end()) {
      out = mMap.extract(it);
      return ClosableMapResult::Ok;
    }
    return mIsOpen ? ClosableMapResult::Timeout : ClosableMapResult::Closed;
  }

  void close() {
    {
      std::lock_guard lock(mMutex);
      mIsOpen = false;
    }
    mCv.notify_all();
  }

  // Takes out the entry of the smallest id; false when the map is empty.
  bool takeFirst(Entry& out) {
    std::lock_guard lock(mMutex);
    if (mMap.empty()) return false;
    out = mMap.extract(mMap.begin());
    return true;
  }

  size_t size() const {
    std::lock_guard lock(mMutex);
    return mMap.size();
  }
  bool contains(int id) const {
    std::lock_guard lock(mMutex);
    return mMap.count(id) != 0;
  }

  // For the manager's own steps that must see the map and act in one go.
  std::mutex& mutex() const { return mMutex; }
  std::map<int, V>& entries() { return mMap; }
  bool isOpen() const { return mIsOpen; }
  void notifyAll() { mCv.notify_all(); }

 private:
  std::map<int, V> mMap;
  bool mIsOpen = true;
  mutable std::mutex mMutex;
  std::condition_variable mCv;
};

using JobIdPromiseMap = ClosableMap<std::promise<StatusCode>>;
using JobIdFutureMap = ClosableMap<std::future<StatusCode>>;
using JobIdOutputsMap = ClosableMap<std::vector<tessar::Tensor>>;

class AsyncInferJobManager {
 public:
  // The time-out of Future::get, of a valid future's destructor, and of the
  // last element for the promise of a job it finishes.
  static constexpr int64_t kResultTimeoutMs = 11000;

  AsyncInferJobManager() = default;
  AsyncInferJobManager(const AsyncInferJobManager&) = delete;
  AsyncInferJobManager& operator=(const AsyncInferJobManager&) = delete;

  // A new job id with its promise and future; Model_AsyncPipelineNotAlive
  // once closed, BadAlloc without memory for them, and then nothing of the
  // job is kept (the id is used up all the same).
  StatusCode submit(int& jobId);
  // Waits for the job and takes its result. Anything but the job's own
  // result gives the job up: its inputs are no longer read and its outputs
  // no longer kept.
  StatusCode getOutput(int jobId, std::vector<tessar::Tensor>& outputs, int64_t timeoutMs);
  // Whether the job has finished, well or not; the result stays.
  bool waitFor(int jobId, int64_t timeoutMs);
  StatusCode setError(int jobId, StatusCode code);
  StatusCode setOutputs(int jobId, std::vector<tessar::Tensor> outputs);
  // Settles every pending job with Model_AsyncPipelineNotAlive, once a
  // conversion of inputs in progress has ended; refuses all further work.
  void close();

  // The caller no longer wants the job (a future replaced by another): as a
  // give-up of getOutput, and its future goes.
  void abandon(int jobId);

  // The input element's right to read a job's inputs: true when it may read
  // them now, and must call releaseInputs when done; false once the job was
  // given up or the manager closed.
  bool claimInputs(int jobId);
  void releaseInputs(int jobId);

  // What the maps hold, for checks that nothing is left behind.
  struct Sizes {
    size_t promises = 0;
    size_t futures = 0;
    size_t outputs = 0;
    size_t refused = 0;
    size_t claims = 0;
  };
  Sizes sizes() const;

 private:
  enum class Claim : uint8_t { Waiting, Reading, Revoked };

  // The give-up of one job: waits for a conversion of its inputs in progress
  // and fails later ones; erases its outputs, or refuses them on arrival.
  void giveUp(int jobId);
  void revokeInputs(int jobId);
  // A job that ended needs its inputs no more.
  void forgetClaim(int jobId);

  std::atomic<int32_t> mNextJobId{0};
  JobIdPromiseMap mPromiseMap;
  JobIdFutureMap mFutureMap;
  JobIdOutputsMap mOutputsMap;
  // Jobs whose outputs are dropped on arrival; guarded by the outputs map's mutex.
  std::set<int> mRefused;

  mutable std::mutex mClaimMutex;
  std::condition_variable mClaimCv;
  std::map<int, Claim> mClaims;
  bool mClaimsClosed = false;
};

}  // namespace vantorel
