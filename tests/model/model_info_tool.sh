#!/usr/bin/env bash
# nq_model_info on the "described" sample: what creation made of it and the
# graph dump; the relocatable sample is expanded and created; a file for an
# unknown target device is refused with exit 1.
set -euo pipefail
zftgen=$1
info=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
"$zftgen" described --format 0x60000 --out "$dir/m.zft"
got=$(NQRUNTIME_DEV_DUMP_GRAPH="$dir/g.dot" NQRUNTIME_LOG_LEVEL=off "$info" "$dir/m.zft")
wanted=$'OK\nvariant 0 NPU-only\ninput image (4, 4, 3) Float32\noutput scores (4, 4, 3) Float32\ntarget Cluster0 Core0'
if [[ "$got" != "$wanted" ]]; then
  echo "described: printed '$got', expected '$wanted'"; status=1
fi
if [[ "$(head -1 "$dir/g.dot")" != "digraph network {" ]]; then
  echo "the graph dump does not start with its header"; status=1
fi
"$zftgen" relocatable --format 0x70000 --out "$dir/r.zft"
got=$(NQRUNTIME_LOG_LEVEL=off "$info" "$dir/r.zft")
if [[ "$(head -1 <<<"$got")" != "OK" ]] || ! grep -qx "target Cluster0 Core0" <<<"$got"; then
  echo "relocatable: printed '$got', expected OK and the line 'target Cluster0 Core0'"; status=1
fi
"$zftgen" described --format 0x60000 --target 1 --out "$dir/t.zft"
code=0
got=$(NQRUNTIME_LOG_LEVEL=off "$info" "$dir/t.zft") || code=$?
if [[ "$got" != "Model_IsNotSupportedHardware" || $code -ne 1 ]]; then
  echo "target 1: printed '$got' with exit $code, expected Model_IsNotSupportedHardware and 1"; status=1
fi
exit $status
