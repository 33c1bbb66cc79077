# Sourced by the tool tests that need the simulated USB host service.
#   start_usb_service <nq_usb_service_sim> <output file> <--device argument>...
# Starts the service under a prefix of its own (usb_prefix), writing to the
# output file, and waits for its "ready"; stop_usb_service ends it with
# SIGTERM and fails unless it exits 0.
start_usb_service() {
  local sim=$1 output=$2
  shift 2
  usb_prefix="nqtools$$_"
  local arguments=(--prefix "$usb_prefix")
  for device in "$@"; do arguments+=(--device "$device"); done
  "$sim" "${arguments[@]}" >"$output" 2>&1 &
  usb_service_pid=$!
  for _ in $(seq 100); do
    grep -qx ready "$output" && return 0
    sleep 0.1
  done
  echo "nq_usb_service_sim did not start:"; cat "$output"
  return 1
}

stop_usb_service() {
  [[ -n "${usb_service_pid:-}" ]] || return 0
  kill -TERM "$usb_service_pid"
  local code=0
  wait "$usb_service_pid" || code=$?
  usb_service_pid=""
  [[ $code -eq 0 ]] || { echo "nq_usb_service_sim exited $code"; return 1; }
}
