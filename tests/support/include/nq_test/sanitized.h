#pragma once

// NQ_TEST_SANITIZED is 1 in a build with the address or thread sanitizer,
// which slows every test down and keeps freed memory in quarantine, so tests
// that time or measure the process shorten their runs and skip the measures.
// g++ and clang announce the sanitizers differently.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NQ_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NQ_TEST_SANITIZED 1
#endif
#endif
#ifndef NQ_TEST_SANITIZED
#define NQ_TEST_SANITIZED 0
#endif
