#include "inference/task/npu_task.h"

namespace vantorel {

namespace {

// Never destroyed: task threads may still fail tasks while the process exits.
const std::exception_ptr& gOutOfMemory = *new std::exception_ptr(std::make_exception_ptr(std::bad_alloc()));

}  // namespace

const std::exception_ptr& outOfMemoryError() { return gOutOfMemory; }

}  // namespace vantorel
