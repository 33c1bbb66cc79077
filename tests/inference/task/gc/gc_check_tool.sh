#!/usr/bin/env bash
# The gc preset written by zftgen, launched, run once and disposed by
# nq_gc_check on an emulated card with GlobalCore scheduling, as a new user
# would; the scenario lands in the dump directory.
set -euo pipefail
zftgen=$1 check=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$zftgen" gc --format 0x70001 --out "$dir/g.zft"
out=$(NQRUNTIME_DEV_EMULATED_PCIE=1 NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING=1 NQRUNTIME_DEV_DUMP_GC_SCENARIO=$dir \
  "$check" "$dir/g.zft")
for line in "launch: OK" "infer: OK" "dispose: OK"; do
  grep -qx "$line" <<<"$out" || { echo "missing \"$line\" in:"; echo "$out"; exit 1; }
done
# The command area in chunks of 6 words: SET_IMEM_DMA_SIZE, three runs on
# cores 0 to 2, WAIT_LOCAL, three runs again, WAIT_LOCAL, HALT; a 2-word run
# that would cross a chunk boundary follows a NOP (words 5 and 11).
words=$(od -An -tx4 -v -N80 "$dir/gc0.bin" | tr -s ' \n' ' ')
expected=" 00008000 00000003 00000080 00000103 00000100 00000008 00000203 00000180 00000004 00000003 00000200 00000008 00000103 00000280 00000203 00000300 00000004 00000009 00000000 00000000 "
[[ "$words" == "$expected" ]] || { echo "gc0.bin starts with$words"; exit 1; }
