#pragma once

// What the processor offers, asked by the kernel tables that pick a variant
// at run time.

namespace vantorel::tessar::internal {

// Variants every x86-64 processor runs (SSE2 is part of the architecture).
inline bool always() { return true; }

inline bool hasAvx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace vantorel::tessar::internal
