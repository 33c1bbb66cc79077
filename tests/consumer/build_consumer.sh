#!/usr/bin/env bash
# Builds and runs a program against include/nqruntime/ and libnqruntime.so
# alone, and compiles each public header on its own: no internal header may be
# reachable from the public ones.
#   build_consumer.sh <c++ compiler> <include dir> <libnqruntime.so> <consumer.cpp> [extra flags...]
set -euo pipefail
cxx=$1 include=$2 lib=$3 source=$4
shift 4
flags=(-std=c++20 "$@")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0

for header in "$include"/nqruntime/*.h; do
  name=nqruntime/$(basename "$header")
  printf '#include "%s"\n' "$name" >"$dir/header.cpp"
  if ! "$cxx" "${flags[@]}" -I"$include" -fsyntax-only "$dir/header.cpp"; then
    echo "$name does not compile on its own"; status=1; continue
  fi
  # Project headers it reaches (system headers are left out by -MM); a
  # relative include could leave the public folder without a -I path.
  while read -r dependency; do
    case "$(realpath "$dependency")" in
      "$(realpath "$include")"/nqruntime/*) ;;
      *) echo "$name reaches $dependency"; status=1 ;;
    esac
  done < <("$cxx" "${flags[@]}" -I"$include" -MM "$dir/header.cpp" | tr ' \\' '\n\n' | grep -v -e '^$' -e ':$' -e 'header.cpp$')
done

"$cxx" "${flags[@]}" -I"$include" "$source" -o "$dir/consumer" "$lib" -Wl,-rpath,"$(dirname "$lib")"
"$dir/consumer" || status=1
exit $status
