#!/usr/bin/env bash
# nq_devices prints one line per device kind with the numbers it is listed
# by, and no line for a kind without one: a visible list that names none of
# its devices, or one refused for a repeat ("0" counts as no list). With no
# line to print, it says that no device was found, and why when kinds are
# present; when none is present, a line on standard error says how to have
# one without hardware. Emulated cards alone, then beside the two devices of a
# simulated USB host service.
#   device_listing.sh <nq_devices> <nq_usb_service_sim>
set -uo pipefail
devices=$1 sim=$2
dir=$(mktemp -d)
source "$(dirname "$0")/usb_service.sh"
trap 'stop_usb_service; rm -rf "$dir"' EXIT
status=0
fail() { echo "$1"; status=1; }

start_usb_service "$sim" "$dir/usb.out" 0:usb0:ra 1:usb1:rb || exit 1
# The service's prefix, or one nobody serves.
alone="nqtools$$_none_"
none="no device found"
hidden="no device found: NQRUNTIME_VISIBLE_DEVICES leaves none of the devices present"
hint="No device? NQRUNTIME_DEV_EMULATED_PCIE=1 gives an emulated orvix-rb card; nq_usb_service_sim \
(tools/usb_service_sim/ in the build tree) serves simulated USB devices; see the README"

# emulated cards | visible list ("-": unset) | prefix | the lines, "/" between them
cases=(
  "0|-|$alone|$none"
  "3|-|$alone|orvix-rb: 0, 1, 2"
  "3|2,0|$alone|orvix-rb: 0, 1"
  "3|2,9|$alone|orvix-rb: 0"
  "3|7|$alone|$hidden"
  "3|0,0|$alone|$hidden"
  "3|x|$alone|$hidden"
  "0|-|$usb_prefix|quendal-ra-usb: 0/quendal-rb-usb: 0"
  "0|1|$usb_prefix|$hidden"
  "1|-|$usb_prefix|orvix-rb: 0/quendal-ra-usb: 0/quendal-rb-usb: 0"
  "1|0|$usb_prefix|orvix-rb: 0/quendal-ra-usb: 0/quendal-rb-usb: 0"
  "1|1|$usb_prefix|$hidden"
  "2|1|$usb_prefix|orvix-rb: 0"
  "2|1,0|$usb_prefix|orvix-rb: 0, 1/quendal-ra-usb: 1/quendal-rb-usb: 1"
  "1|0,0|$usb_prefix|$hidden"
)
for case in "${cases[@]}"; do
  IFS='|' read -r cards visible prefix expected <<<"$case"
  env=(NQRUNTIME_DEV_EMULATED_PCIE="$cards" NQRUNTIME_DEV_PLATFORM_PREFIX="$prefix" NQRUNTIME_LOG_LEVEL=off)
  [[ "$visible" == "-" ]] || env+=(NQRUNTIME_VISIBLE_DEVICES="$visible")
  code=0
  printed=$(env -u NQRUNTIME_VISIBLE_DEVICES "${env[@]}" timeout 10 "$devices" 2>"$dir/err") || code=$?
  what="cards $cards, visible $visible, $([[ "$prefix" == "$alone" ]] && echo "no service" || echo "the service")"
  [[ $code -eq 0 ]] || fail "$what: exit status $code"
  [[ "$printed" == "${expected//\//$'\n'}" ]] || fail "$what: printed '$printed', not '$expected'"
  hint_expected=$([[ "$expected" == "$none" ]] && echo "$hint")
  [[ "$(cat "$dir/err")" == "$hint_expected" ]] || fail "$what: standard error '$(cat "$dir/err")', not '$hint_expected'"
done
stop_usb_service || status=1
exit $status
