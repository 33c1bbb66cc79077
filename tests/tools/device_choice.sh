#!/usr/bin/env bash
# The check tools open the accelerator --device names. With two device kinds
# present (the README's two-device simulator line, or an emulated card beside
# it) "auto" refuses to choose and --device NAME[:N] picks one; with two
# emulated cards the number picks the card. When the device is not there, the
# tool adds one line saying how to have one without hardware.
#   device_choice.sh <zftgen> <nq_launch_check> <nq_gc_check> <nq_usb_service_sim>
set -uo pipefail
zftgen=$1 sim=$4
declare -A tool=([nq_launch_check]=$2 [nq_gc_check]=$3)
dir=$(mktemp -d)
source "$(dirname "$0")/usb_service.sh"
trap 'stop_usb_service; rm -rf "$dir"' EXIT
cd "$dir"
status=0
fail() { echo "$1"; status=1; }

"$zftgen" resident --format 0x70000 --target 7 --out rb.zft || exit 1
"$zftgen" minimal --format 0x70000 --out min7.zft || exit 1
"$zftgen" gc --format 0x70001 --out g.zft || exit 1
start_usb_service "$sim" usb.out 0:usb0:ra 1:usb1:rb || exit 1

hint="No device? NQRUNTIME_DEV_EMULATED_PCIE=1 gives an emulated orvix-rb card; nq_usb_service_sim \
(tools/usb_service_sim/ in the build tree) serves simulated USB devices; see the README"

# emulated cards | with the service | tool and arguments | exit status | the step lines, "/" between them |
# whether the tool adds the line on a device not there
twice="create: OK/open: OK/launch: OK/dispose: OK/launch: OK/dispose: OK"
gc_ran="create: OK/open: OK/launch: OK/infer: OK/dispose: OK"
ambiguous="create: OK/open: Acc_AmbiguousDevice"
not_there="create: OK/open: Driver_NotInitialized"
cases=(
  "0|yes|nq_launch_check --core-mode single rb.zft|1|$ambiguous|no"
  "0|yes|nq_launch_check --core-mode single --device quendal-rb-usb rb.zft|0|$twice|no"
  "0|yes|nq_launch_check --device quendal-rb-usb:0 --core-mode single rb.zft|0|$twice|no"
  "0|yes|nq_launch_check --core-mode single --device quendal-rb-usb:1 rb.zft|1|$not_there|yes"
  "1|yes|nq_launch_check min7.zft|1|$ambiguous|no"
  "1|yes|nq_launch_check --device orvix-rb min7.zft|0|$twice|no"
  "2|no|nq_launch_check --device orvix-rb:1 min7.zft|0|$twice|no"
  "2|no|nq_launch_check --device orvix-rb:2 min7.zft|1|$not_there|yes"
  "0|no|nq_launch_check min7.zft|1|create: OK/open: Acc_DeviceNotFound|yes"
  "0|no|nq_launch_check --core-mode single --device quendal-rb-usb rb.zft|1|$not_there|yes"
  "1|yes|nq_gc_check g.zft|1|$ambiguous|no"
  "1|yes|nq_gc_check --device orvix-rb:0 g.zft|0|$gc_ran|no"
  "2|no|nq_gc_check --device orvix:1 g.zft|0|$gc_ran|no"
  "0|no|nq_gc_check g.zft|1|create: OK/open: Acc_DeviceNotFound|yes"
)
for case in "${cases[@]}"; do
  IFS='|' read -r cards service command expected_code expected hinted <<<"$case"
  read -ra words <<<"$command"
  prefix="nqtools$$_none_"
  [[ "$service" == "yes" ]] && prefix=$usb_prefix
  code=0
  printed=$(NQRUNTIME_DEV_EMULATED_PCIE=$cards NQRUNTIME_DEV_PLATFORM_PREFIX=$prefix NQRUNTIME_LOG_LEVEL=off \
            timeout 30 "${tool[${words[0]}]}" "${words[@]:1}" 2>&1) || code=$?
  what="$cards card(s), service: $service, $command"
  hints=$(grep -cxF "$hint" <<<"$printed")
  [[ $hints -eq $([[ "$hinted" == "yes" ]] && echo 1 || echo 0) ]] || fail "$what: $hints line(s) '$hint'"
  # The steps, without the banner the PCIe driver prints when a card opens.
  printed=$(grep -E "^(create|open|launch|infer|dispose): " <<<"$printed")
  [[ $code -eq $expected_code ]] || fail "$what: exit status $code, not $expected_code"
  [[ "$printed" == "${expected//\//$'\n'}" ]] || fail "$what: printed '$printed', not '$expected'"
done
stop_usb_service || status=1
exit $status
