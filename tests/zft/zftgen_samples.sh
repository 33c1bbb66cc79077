#!/usr/bin/env bash
# zftgen writes every sample, and its check loads, validates and names each one.
set -euo pipefail
zftgen=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
expect() {
  local sample=$1 wanted=$2 got
  got=$("$zftgen" check "$dir/$sample.zft" 2>&1) || true
  if [[ "$got" != "$wanted" ]]; then
    echo "$sample: check printed '$got', expected '$wanted'"; status=1
  fi
}
for format in 0x20000 0x20001 0x20002 0x30000 0x40000 0x50000 0x60000 0x70000 0x70001; do
  "$zftgen" all-fields --format "$format" --out "$dir/all-fields-$format.zft"
  expect "all-fields-$format" "format $format, 2 bundle(s)"
done
for format in 0x60000 0x70000 0x70001; do
  "$zftgen" minimal --format "$format" --out "$dir/minimal-$format.zft"
  expect "minimal-$format" "format $format, 1 bundle(s)"
done
for format in 0x60000 0x70000 0x70001; do
  "$zftgen" echo --format "$format" --out "$dir/echo-$format.zft"
  expect "echo-$format" "format $format, 1 bundle(s)"
  "$zftgen" variants --format "$format" --out "$dir/variants-$format.zft"
  expect "variants-$format" "format $format, 3 bundle(s)"
  for preset in cpu-offload cpu-alias cpu-index-refusal cpu-nn; do
    "$zftgen" "$preset" --format "$format" --out "$dir/$preset-$format.zft"
    expect "$preset-$format" "format $format, 1 bundle(s)"
  done
done
for preset in relocatable resident; do
  for format in 0x70000 0x70001; do
    "$zftgen" "$preset" --format "$format" --out "$dir/$preset-$format.zft"
    expect "$preset-$format" "format $format, 1 bundle(s)"
  done
  if "$zftgen" "$preset" --format 0x60000 --out "$dir/$preset-0x60000.zft" 2>/dev/null; then
    echo "$preset at 0x60000 was written; it has no such form"; status=1
  fi
done
if "$zftgen" minimal --format 0x40000 --out "$dir/minimal-0x40000.zft" 2>/dev/null; then
  echo "minimal at 0x40000 was written; it has no such form"; status=1
fi
for preset in echo variants cpu-offload cpu-alias cpu-nn; do
  if "$zftgen" "$preset" --format 0x50000 --out "$dir/$preset-0x50000.zft" 2>/dev/null; then
    echo "$preset at 0x50000 was written; it has no such form"; status=1
  fi
done
for variant in "" multi start-value kind1 kind5 imem-init quendal-rb; do
  "$zftgen" multicore --format 0x70000 ${variant:+--variant "$variant"} --out "$dir/multicore-$variant.zft"
  expect "multicore-$variant" "format 0x70000, 1 bundle(s)"
done
if "$zftgen" multicore --format 0x70000 --variant other --out "$dir/multicore-other.zft" 2>/dev/null; then
  echo "multicore with an unknown variant was written"; status=1
fi
exit $status
