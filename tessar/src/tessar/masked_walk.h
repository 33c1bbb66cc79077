#pragma once

// Walks of a tensor with a bool mask broadcast over it, shared by mask indexing and the masked
// operations.

#include <cstdint>
#include <vector>

#include "tessar/loop.h"

namespace vantorel::tessar::internal {

// Number of true mask elements met by a walk over `over` with `mask` broadcast by `ratio`
// (null: the mask has the walk's shape).
int64_t countSelected(const Tensor& over, const Tensor& mask, const std::vector<int64_t>* ratio);

// State of a walk over a tensor (operand 0) and its broadcast mask (operand 1): each selected
// element, in row-major order, is copied to or from the next element of a packed operand, or
// receives the next element of a broadcast right-hand side.
struct MaskedWalk {
  ElementCopyKernel copy;
  char* next;                      // running cursor into a packed operand
  int64_t nextStep;                // its byte step
  bool intoSelf;                   // true: next -> self; false: self -> next
  Tensor::IterImpl<uint8_t>* rhs;  // source of index_put_ broadcast to its target, walked in order
};

// Run kernel of that walk; ctx is the MaskedWalk.
void maskedRun(char* const* ptrs, const int64_t* steps, int64_t count, const void* ctx);

}  // namespace vantorel::tessar::internal
