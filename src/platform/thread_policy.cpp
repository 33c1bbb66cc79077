/*
 * Moves the calling thread to SCHED_BATCH scheduling and returns true when the system accepts the
 * change.
 */
#include "platform/thread_policy.h"

#include <pthread.h>
#include <sched.h>

namespace vantorel::platform {

bool useBatchScheduling() {
  sched_param param{};
  // SCHED_BATCH accepts only priority 0, and any other value makes the call fail.
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

}  // namespace vantorel::platform
