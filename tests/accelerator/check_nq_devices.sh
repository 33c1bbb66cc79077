#!/usr/bin/env bash
# Runs nq_devices and compares its device lines (every line that is not a log
# line) with the expected ones; the tool must exit 0. No USB host service
# answers: the USB names get a prefix of this run alone.
# Usage: check_nq_devices.sh <nq_devices> [expected line]...
set -uo pipefail
tool=$1
shift
export NQRUNTIME_DEV_PLATFORM_PREFIX="nqdevcheck$$_"
output=$("$tool")
status=$?
if [[ $status -ne 0 ]]; then
  echo "nq_devices exited with $status"; exit 1
fi
devices=$(grep -Ev '^[TDIWEC][0-9]{4} [0-9:.]+ [0-9]+ [^ ]+:[0-9]+\] ' <<<"$output" || true)
expected=$(printf '%s\n' "$@")
if [[ "$devices" != "$expected" ]]; then
  echo "device lines differ"
  echo "--- expected"; printf '%s\n' "$@"
  echo "--- got"; printf '%s\n' "$output"
  exit 1
fi
