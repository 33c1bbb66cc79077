#!/usr/bin/env bash
# A command line a tool refuses: one line on standard error saying what is
# wrong with it, then the usage, exit status 2, nothing on standard output and
# nothing written or read.
#   tool_argument_errors.sh <tool>...
set -uo pipefail
declare -A path
for tool in "$@"; do path[$(basename "$tool")]=$tool; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
status=0
fail() { echo "$1"; status=1; }

# tool | arguments | the line before the usage
cases=(
  "zftgen||missing a preset name or check"
  "zftgen|nonesuch --format 0x70000 --out a.zft|unknown preset nonesuch"
  "zftgen|echo --format 0x70000|missing --out FILE"
  "zftgen|echo --out a.zft|missing --format"
  "zftgen|echo --format 0x70000 --out|no value after --out"
  "zftgen|echo --format 0x7z --out a.zft|--format does not take 0x7z"
  "zftgen|echo --format 0x70000 --out a.zft b.zft|unexpected argument b.zft"
  "zftgen|echo --format 0x70000 --bogus 1 --out a.zft|unknown flag --bogus"
  "zftgen|echo --format 0x70000 --hwc 4,4,3 --out a.zft|--hwc is not an option of echo"
  "zftgen|resident --format 0x70000 --hwc 0,4,3 --out a.zft|--hwc does not take 0,4,3: H,W,C, each at least 1"
  "zftgen|resident --format 0x70000 --hwc 4,4 --out a.zft|--hwc does not take 4,4: H,W,C, each at least 1"
  "zftgen|resident --format 0x70000 --hwc 100000,100000,100000 --out a.zft|--hwc does not take 100000,100000,100000: H x W x C at most 2^30 elements"
  "zftgen|resident --format 0x70000 --hwc 32768,32768,2 --out a.zft|--hwc does not take 32768,32768,2: H x W x C at most 2^30 elements"
  "zftgen|resident --format 0x70000 --hwc 4294967295,4294967295,4294967295 --out a.zft|--hwc does not take 4294967295,4294967295,4294967295: H x W x C at most 2^30 elements"
  "zftgen|multicore --format 0x70000 --variant many --out a.zft|--variant does not take many"
  "zftgen|check|missing FILE"
  "zftgen|check a.zft b.zft|unexpected argument b.zft"
  "nq_model_info||missing FILE"
  "nq_model_info|a.zft b.zft|unexpected argument b.zft"
  "nq_model_info|--core-mode many a.zft|--core-mode does not take many: auto or single"
  "nq_model_info|--core-mode a.zft|--core-mode does not take a.zft: auto or single"
  "nq_model_info|--summary --core-mode single a.zft|--summary takes no --core-mode"
  "nq_launch_check||missing FILE"
  "nq_launch_check|a.zft b.zft|unexpected argument b.zft"
  "nq_launch_check|a.zft --core-mode|no value after --core-mode"
  "nq_launch_check|--core-mode a.zft|--core-mode does not take a.zft: auto or single"
  "nq_gc_check|--core-mode Single a.zft|--core-mode does not take Single: auto or single"
  "nq_launch_check|--device orvix-rb:x a.zft|--device takes NAME[:N], not orvix-rb:x"
  "nq_launch_check|--device :1 a.zft|--device takes NAME[:N], not :1"
  "nq_launch_check|--device orvix-rb: a.zft|--device takes NAME[:N], not orvix-rb:"
  "nq_gc_check||missing FILE"
  "nq_gc_check|a.zft b.zft|unexpected argument b.zft"
  "nq_gc_check|--device orvix-rb:123456 a.zft|--device takes NAME[:N], not orvix-rb:123456"
  "nq_info|extra|unexpected argument extra"
  "nq_devices|extra|unexpected argument extra"
  "trace_example|a.json b.json|unexpected argument b.json"
  "nq_usb_service_sim||missing --device"
  "nq_usb_service_sim|--bogus 1 --device 0:usb0:ra|unknown flag --bogus"
  "nq_usb_service_sim|--device 0:usb0:ra extra|unexpected argument extra"
  "nq_usb_service_sim|--device|no value after --device"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name arguments line <<<"$case"
  read -ra words <<<"$arguments"
  code=0
  timeout 10 "${path[$name]}" "${words[@]}" >out 2>err || code=$?
  what="$name $arguments"
  [[ $code -eq 2 ]] || fail "$what: exit status $code, not 2"
  [[ "$(sed -n 1p err)" == "$line" ]] || fail "$what: first line '$(sed -n 1p err)', not '$line'"
  [[ "$(sed -n 2p err)" == "usage: $name"* ]] || fail "$what: no usage after the line"
  [[ ! -s out ]] || fail "$what: wrote to standard output: $(cat out)"
  rm -f out err
  leftovers=$(ls -A)
  [[ -z "$leftovers" ]] || { fail "$what: left $leftovers behind"; rm -rf ./*; }
done
exit $status
