#!/usr/bin/env bash
# A number variable whose text does not parse is named in one error line that
# says the value the runtime goes on with, its default, at each reading the
# README names (a launch, a request the GC executor runs; the emulated card's
# variables once); the tool then does its work with that value.
#   environment_fallbacks.sh <zftgen> <nq_launch_check> <nq_gc_check> <nq_devices>
set -uo pipefail
zftgen=$1
declare -A tool=([nq_launch_check]=$2 [nq_gc_check]=$3 [nq_devices]=$4)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
status=0
fail() { echo "$1"; status=1; }

"$zftgen" minimal --format 0x70000 --out min7.zft || exit 1
"$zftgen" gc --format 0x70001 --out g.zft || exit 1
# A relocatable model spread over every core: one watchdog per core.
"$zftgen" relocatable --format 0x70000 --out multi.zft || exit 1

# environment | tool and arguments | a line it prints | the variable as its error line quotes it | the value used |
# the readings: nq_launch_check launches twice, nq_gc_check once with one request
cases=(
  "NQRUNTIME_DEV_EMULATED_PCIE=1 NQRUNTIME_NPU_TIMEOUT_MS=abc|nq_launch_check min7.zft|dispose: OK|NQRUNTIME_NPU_TIMEOUT_MS='abc'|10000|2"
  "NQRUNTIME_DEV_EMULATED_PCIE=1 NQRUNTIME_NPU_TIMEOUT_MS=-1|nq_launch_check multi.zft|dispose: OK|NQRUNTIME_NPU_TIMEOUT_MS='-1'|10000|2"
  "NQRUNTIME_DEV_EMULATED_PCIE=1 NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING=1 NQRUNTIME_NPU_TIMEOUT_MS=10s|nq_gc_check g.zft|infer: OK|NQRUNTIME_NPU_TIMEOUT_MS='10s'|10000|2"
  "NQRUNTIME_DEV_EMULATED_PCIE=one|nq_devices|no device found|NQRUNTIME_DEV_EMULATED_PCIE='one'|0|1"
  "NQRUNTIME_DEV_EMULATED_PCIE=1 NQRUNTIME_DEV_EMULATED_PCIE_RUN_US=0x10|nq_launch_check min7.zft|dispose: OK|NQRUNTIME_DEV_EMULATED_PCIE_RUN_US='0x10'|0|1"
)
for case in "${cases[@]}"; do
  IFS='|' read -r environment command line variable used readings <<<"$case"
  read -ra settings <<<"$environment"
  read -ra words <<<"$command"
  code=0
  printed=$(env -u NQRUNTIME_LOG_LEVEL -u NQRUNTIME_NPU_TIMEOUT_MS "${settings[@]}" \
            timeout 30 "${tool[${words[0]}]}" "${words[@]:1}" 2>&1) || code=$?
  what="$environment $command"
  [[ $code -eq 0 ]] || fail "$what: exit status $code, not 0"
  grep -qxF "$line" <<<"$printed" || fail "$what: no line '$line' in:"$'\n'"$printed"
  # One line per reading, each the same: the log pattern puts "] " before the message.
  expected="Failed to parse $variable as an unsigned integer; using $used"
  errors=$(grep -E '^E[0-9]{4} ' <<<"$printed" | sed 's/^[^]]*\] //')
  [[ "$(sort -u <<<"$errors")" == "$expected" ]] || fail "$what: error lines '$errors', not '$expected'"
  count=$(grep -c . <<<"$errors")
  [[ $count -eq $readings ]] || fail "$what: $count error lines, not $readings"
done
exit $status
