/*
 * Turns a StatusCode into the text of its enumerator's name, for log lines and messages. One
 * switch covers the listed codes, each case made by a macro that returns the name spelled exactly
 * as in the enum; a value that matches no case is logged with its raw number and gets a fixed
 * fallback text instead.
 */
#include "nqruntime/status_code.h"

#include "vcommon/log.h"

namespace vantorel {

// Returns by value: each call builds its own string from a literal, so nothing is shared between
// callers.
const std::string statusCodeToString(StatusCode code) {
// Expands to one case label and its return, so NQ_STATUS_NAME(OK) becomes case StatusCode::OK:
// return "OK"; and the text is always the enumerator's own spelling.
#define NQ_STATUS_NAME(name) \
  case StatusCode::name:     \
    return #name;
  // There is no default label, so a code added to the enum but not listed here draws a compiler
  // warning where switch warnings are on, and at run time falls past the switch to the fallback
  // below.
  switch (code) {
    NQ_STATUS_NAME(OK)
    NQ_STATUS_NAME(Driver_NotInitialized)
    NQ_STATUS_NAME(Model_NoTargetCores)
    NQ_STATUS_NAME(Model_FailedToLoadZFT)
    NQ_STATUS_NAME(Model_FailedToOpenScaleFile)
    NQ_STATUS_NAME(Model_InvalidScaleValue)
    NQ_STATUS_NAME(Model_FailedToOpenOutputScale)
    NQ_STATUS_NAME(Model_InvalidOutputScaleValue)
    NQ_STATUS_NAME(Model_FailedToOpenSectionBinary)
    NQ_STATUS_NAME(Model_NotLaunched)
    NQ_STATUS_NAME(Model_NotAlive)
    NQ_STATUS_NAME(Acc_CoreAlreadyInUse)
    NQ_STATUS_NAME(Acc_NoSuchModel)
    NQ_STATUS_NAME(Driver_FailedToAllocateHostMemory)
    NQ_STATUS_NAME(Driver_FailedToWriteMemoryBuffer)
    NQ_STATUS_NAME(Driver_FailedToReadMemoryBuffer)
    NQ_STATUS_NAME(Model_ZFTAndModelConfigNotMatch)
    NQ_STATUS_NAME(Model_NoGlobalCoreWithGlobalMultiMode)
    NQ_STATUS_NAME(NotImplemented)
    NQ_STATUS_NAME(Model_FailedToOpenModelDescFile)
    NQ_STATUS_NAME(Model_BrokenZFT)
    NQ_STATUS_NAME(Model_ShapeMismatched)
    NQ_STATUS_NAME(Model_DtypeMismatched)
    NQ_STATUS_NAME(InternalError)
    NQ_STATUS_NAME(Driver_FailedToClaimCores)
    NQ_STATUS_NAME(Driver_FailedToUnclaimCores)
    NQ_STATUS_NAME(Model_IsPacked)
    NQ_STATUS_NAME(Model_IsNotPacked)
    NQ_STATUS_NAME(Acc_TaskQueueNotFound)
    NQ_STATUS_NAME(MemoryPool_BufNotFound)
    NQ_STATUS_NAME(MemoryPool_AllocatorNotSet)
    NQ_STATUS_NAME(Model_FailedToAllocMemory)
    NQ_STATUS_NAME(Driver_FailedToPostInfer)
    NQ_STATUS_NAME(Driver_FailedToWaitDone)
    NQ_STATUS_NAME(Driver_WaitDoneTimeout)
    NQ_STATUS_NAME(Model_PredictError)
    NQ_STATUS_NAME(Model_FailedToSaveTensor)
    NQ_STATUS_NAME(Model_UnexpectedMemoryFormat)
    NQ_STATUS_NAME(BadAlloc)
    NQ_STATUS_NAME(Model_TaskQueueClosed)
    NQ_STATUS_NAME(Model_TaskQueueTimeout)
    NQ_STATUS_NAME(Acc_NPUTimeout)
    NQ_STATUS_NAME(Acc_NoIMemInitFound)
    NQ_STATUS_NAME(Driver_FailedToAllocateModelMemory)
    NQ_STATUS_NAME(Driver_FailedToBuildCmaIoReq)
    NQ_STATUS_NAME(Driver_FailedToFreeModelMemory)
    NQ_STATUS_NAME(Driver_WrongBaseAddress)
    NQ_STATUS_NAME(Model_IsNotSupportedHardware)
    NQ_STATUS_NAME(Driver_FailedToLockCore)
    NQ_STATUS_NAME(Driver_FailedToUnlockCore)
    NQ_STATUS_NAME(Model_InvalidNPUDtype)
    NQ_STATUS_NAME(Model_InvalidRmemType)
    NQ_STATUS_NAME(Model_CacheOverflow)
    NQ_STATUS_NAME(Model_NoCache)
    NQ_STATUS_NAME(Model_AsyncPipelineCheckFailed)
    NQ_STATUS_NAME(Model_AsyncPipelineNotAlive)
    NQ_STATUS_NAME(Model_AsyncPipelineTimeout)
    NQ_STATUS_NAME(Future_NotValid)
    NQ_STATUS_NAME(Model_InvalidSupplementary)
    NQ_STATUS_NAME(Model_NumCacheMismatched)
    NQ_STATUS_NAME(Model_FailedToFindDirectory)
    NQ_STATUS_NAME(Model_FailedToOpenCacheFile)
    NQ_STATUS_NAME(Model_BufferSizeMismatched)
    NQ_STATUS_NAME(Model_InvalidVariantIdx)
    NQ_STATUS_NAME(Model_AlreadyLaunched)
    NQ_STATUS_NAME(Model_InvalidBatchParam)
    NQ_STATUS_NAME(Driver_FailedToFreeHostMemory)
    NQ_STATUS_NAME(Driver_FailedToSyncMappedMemory)
    NQ_STATUS_NAME(Model_NotSupported)
    NQ_STATUS_NAME(PinnedMemory_NotAvailable)
    NQ_STATUS_NAME(Acc_DeviceNotFound)
    NQ_STATUS_NAME(Acc_AmbiguousDevice)
    NQ_STATUS_NAME(Acc_UnknownDevice)
    NQ_STATUS_NAME(Model_CacheNotFound)
  }
#undef NQ_STATUS_NAME
  // Reached only by a value that matches none of the cases, such as an integer cast to StatusCode;
  // the raw value is logged in hex, so 255 appears as ff.
  SPDLOG_ERROR(
      "Unhandled StatusCode value (raw = {:x}): reached unreachable code path. StatusCode enum may be incomplete or "
      "corrupted.",
      static_cast<int32_t>(code));
  // Callers get text rather than an error, so formatting a bad code never fails.
  return "Unreachable";
}

}  // namespace vantorel
