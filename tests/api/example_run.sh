#!/usr/bin/env bash
# The steps of scripts/run-example with this tree's binaries: the echo model
# on an emulated card through the example, its four lines (among the
# runtime's own device and log lines) and exit status 0, and no error line.
# Then a model file that is not there: the status name and exit status 1.
#   example_run.sh <zftgen> <infer_sync>
set -euo pipefail
zftgen=$1 example=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "$1"; status=1; }

"$zftgen" echo --format 0x70000 --out "$dir/echo.zft"
rc=0
NQRUNTIME_DEV_EMULATED_PCIE=1 "$example" --echo "$dir/echo.zft" >"$dir/out" 2>"$dir/err" || rc=$?
cat "$dir/out" "$dir/err"
[[ $rc -eq 0 ]] || fail "exit status $rc, not 0"
mapfile -t lines < <(grep -E '^(device: |output [0-9]+: |check: |times \(ms\): )' "$dir/out")
[[ ${#lines[@]} -eq 4 ]] || fail "${#lines[@]} lines, not 4"
[[ ${lines[0]-} == "device: orvix-rb" ]] || fail "device line: '${lines[0]-}'"
[[ ${lines[1]-} == "output 0: (1, 4, 4, 3), sum 113.0" ]] || fail "output line: '${lines[1]-}'"
[[ ${lines[2]-} == "check: 48 of 48 values equal the input rounded to the int8 range" ]] || fail "check line: '${lines[2]-}'"
[[ ${lines[3]-} =~ ^times\ \(ms\):\ create\ [0-9.]+,\ launch\ [0-9.]+,\ first\ inference\ [0-9.]+,\ mean\ of\ 100\ [0-9.]+$ ]] ||
  fail "times line: '${lines[3]-}'"
# Log lines start with the level's letter and the date, E for errors.
if grep -qE '^E[0-9]{4} ' "$dir/out" "$dir/err"; then fail "an error line was logged"; fi

rc=0
NQRUNTIME_DEV_EMULATED_PCIE=1 "$example" --echo "$dir/missing.zft" >"$dir/out" 2>"$dir/err" || rc=$?
[[ $rc -eq 1 ]] || fail "missing model: exit status $rc, not 1"
grep -q 'Model_FailedToLoadZFT' "$dir/err" || fail "missing model: no status name"
exit $status
