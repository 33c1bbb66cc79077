#!/usr/bin/env bash
# Every tool answers -h and --help with its usage on standard output (what it
# does, its arguments, the environment it reads) and exit status 0, without
# doing its work; a flag it does not know prints the usage on standard error
# and exits 2.
#   tool_help.sh <tool>...
set -uo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
status=0
fail() { echo "$1"; status=1; }
for tool in "$@"; do
  name=$(basename "$tool")
  for flag in --help -h; do
    code=0
    timeout 10 "$tool" "$flag" >out 2>err || code=$?
    [[ $code -eq 0 ]] || fail "$name $flag: exit status $code, not 0"
    [[ "$(head -1 out)" == "usage: $name"* ]] || fail "$name $flag: printed '$(head -1 out)', not its usage"
    grep -q '^Environment: ' out || fail "$name $flag: the usage names no environment"
    [[ ! -s err ]] || fail "$name $flag: wrote to standard error: $(cat err)"
  done
  code=0
  timeout 10 "$tool" --no-such-flag >out 2>err || code=$?
  [[ $code -eq 2 ]] || fail "$name --no-such-flag: exit status $code, not 2"
  grep -q "^usage: $name" err || fail "$name --no-such-flag: no usage on standard error"
  [[ ! -s out ]] || fail "$name --no-such-flag: wrote to standard output: $(cat out)"
  rm -f out err
  # Nothing was done: no file written (trace_example's default trace.json) and no model file read.
  leftovers=$(ls -A)
  [[ -z "$leftovers" ]] || fail "$name: left $leftovers behind"
done
exit $status
