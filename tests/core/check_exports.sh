#!/usr/bin/env bash
# The shared library exports the public API and nothing of its internals.
set -euo pipefail
lib=$1
symbols=$(nm -DC --defined-only "$lib")
status=0
for wanted in 'vantorel::statusCodeToString' 'vantorel::ModelConfig::setSingleCoreMode' 'vantorel::startTracingEvents' \
              'vantorel::stopTracingEvents' 'vantorel::setLogLevel' 'vantorel::getNqRuntimeVersion' \
              'vantorel::Accelerator::create' 'vantorel::getAvailableDeviceNumbers' 'vantorel::PinnedMemory<float>::data' \
              'vantorel::internal::NDArrayData::data' 'vantorel::ModelVariantHandle::getInputScale' \
              'vantorel::ModelVariantHandle::acquireInputNPUData'; do
  if ! grep -qF "$wanted" <<<"$symbols"; then
    echo "missing export: $wanted"; status=1
  fi
done
for unwanted in 'vantorel::TraceEventRecorder' 'vantorel::TraceScope' 'vantorel::isEnvFlagSet' 'vantorel::getEnvUInt64' \
                'vantorel::AcceleratorImpl::' 'vantorel::PinnedMemoryImpl::' 'vantorel::resolveDeviceConfig' \
                'vantorel::ModelImpl::' 'vantorel::moveToNDArray' 'vantorel::acquireOutputData' \
                'hwprof::' 'zft::' 'tessar::' 'vcommon::' 'spdlog::' 'fmt::' 'nlohmann::'; do
  if grep -qF "$unwanted" <<<"$symbols"; then
    echo "internal symbol exported: $unwanted"; grep -F "$unwanted" <<<"$symbols" | head -5; status=1
  fi
done
exit $status
