// Tests here ask for impossible sizes on purpose. Under the sanitizers an
// impossible allocation must come back as null (or std::bad_alloc), as it does
// without them, instead of ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
