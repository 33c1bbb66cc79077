#include "core/runtime_thread.h"

#include <cxxabi.h>
#include <spdlog/details/os.h>

namespace vantorel {

namespace {

// Touching any one of the runtime's thread-local variables sets up the whole
// block of them for the thread.
thread_local char tRuntimeBlock = 0;
// Whether the thread has been prepared: the flag the exported API tests.
thread_local bool tPrepared = false;

// The address is computed for real: that computation sets the block up.
void touchThreadLocal(const void* address) { asm volatile("" : : "r"(address) : "memory"); }

}  // namespace

void prepareRuntimeThread() noexcept {
  // The C++ library's block: the exception state and call_once's.
  touchThreadLocal(abi::__cxa_get_globals());
  touchThreadLocal(&tRuntimeBlock);
  // The logging library keeps each thread's id in a block of its own.
  (void)spdlog::details::os::thread_id();
  tPrepared = true;
}

void enterRuntime() noexcept {
  if (!tPrepared) [[unlikely]] prepareRuntimeThread();
}

}  // namespace vantorel
