// Tests here ask for impossible sizes on purpose. Under the sanitizers an
// impossible allocation must come back as null, as it does without them,
// instead of ending the process. The runtime finds these hooks only when they
// are exported from the executable.
#define NQ_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

NQ_SANITIZER_HOOK const char* __asan_default_options() { return "allocator_may_return_null=1"; }
NQ_SANITIZER_HOOK const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
