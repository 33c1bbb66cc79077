#!/usr/bin/env bash
# The benchmark scripts run on a tree that is not there, or that lacks their
# binaries: one line on standard error says which and how to build it, exit
# status 2, nothing on standard output.
#   bench_script_errors.sh <source tree> <python>
set -uo pipefail
source_tree=$1 python=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/empty"
status=0
fail() { echo "$1"; status=1; }

# script and its arguments after the tree | what the line names in an empty tree
cases=(
  "convert_ratio.py|bench/bench_convert"
  "cpu_ops_vs_numpy.py|bench/bench_cpu_ops"
  "tessar_vs_numpy.py --group ops|bench/bench_tessar"
  "python_overhead.py|python/nqruntime*.so, tests/python/_nqruntime_testing*.so, tools/zftgen"
)
build="cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNQ_BENCH=ON && cmake --build build-bench"
for case in "${cases[@]}"; do
  IFS='|' read -r command lacking <<<"$case"
  read -ra words <<<"$command"
  for tree in "$dir/none" "$dir/empty"; do
    problem="$tree is not a directory"
    [[ "$tree" == "$dir/empty" ]] && problem="$tree has no $lacking"
    expected="${words[0]}: $problem; build the benchmark tree first: $build"
    code=0
    PYTHONDONTWRITEBYTECODE=1 timeout 60 "$python" "$source_tree/bench/${words[0]}" "$tree" "${words[@]:1}" \
      >"$dir/out" 2>"$dir/err" || code=$?
    what="${words[*]} on $(basename "$tree")"
    [[ $code -eq 2 ]] || fail "$what: exit status $code, not 2"
    [[ "$(cat "$dir/err")" == "$expected" ]] || fail "$what: printed '$(cat "$dir/err")', not '$expected'"
    [[ ! -s "$dir/out" ]] || fail "$what: wrote to standard output: $(cat "$dir/out")"
  done
done
exit $status
