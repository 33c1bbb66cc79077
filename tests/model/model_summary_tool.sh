#!/usr/bin/env bash
# nq_model_info --summary prints the summary unchanged (the golden of the
# minimal model) and exits 1 without one.
set -euo pipefail
zftgen=$1
info=$2
golden=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$zftgen" minimal --format 0x70000 --out "$dir/minimal.zft"
(cd "$dir" && NQRUNTIME_LOG_LEVEL=off "$info" --summary minimal.zft) | diff - "$golden/summary_minimal_70000.txt"
if (cd "$dir" && NQRUNTIME_LOG_LEVEL=off "$info" --summary missing.zft) >"$dir/out"; then
  echo "exit 0 for a missing file"; exit 1
fi
test ! -s "$dir/out"
