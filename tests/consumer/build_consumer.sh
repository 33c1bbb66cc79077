#!/usr/bin/env bash
# Installs the runtime into a fresh prefix and uses it as an application
# would: each installed header must compile on its own and reach no header
# outside the installed nqruntime/ folder, the library carries its version and
# soname, and the consumer project finds the package, builds and runs (on a
# model file written by this tree's zftgen).
#   build_consumer.sh <cmake> <build tree> <source include dir> <consumer project dir>
#                     <generator> <c++ compiler> [compiler flags...]
set -euo pipefail
cmake=$1 build=$2 source_include=$3 project=$4 generator=$5 cxx=$6
shift 6
flags=("$@")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
prefix=$dir/prefix
include=$prefix/include
status=0

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for file in lib/libnqruntime.so lib/libnqruntime.so.1 lib/libnqruntime.so.1.5.0 \
            lib/cmake/nqruntime/nqruntimeConfig.cmake lib/cmake/nqruntime/nqruntimeConfigVersion.cmake; do
  [[ -e $prefix/$file ]] || { echo "not installed: $file"; status=1; }
done
soname=$(objdump -p "$prefix/lib/libnqruntime.so.1.5.0" | awk '$1 == "SONAME" {print $2}')
[[ $soname == libnqruntime.so.1 ]] || { echo "soname is '$soname', not libnqruntime.so.1"; status=1; }
if ! diff <(cd "$source_include/nqruntime" && ls) <(cd "$include/nqruntime" && ls); then
  echo "the installed headers differ from include/nqruntime"; status=1
fi

for header in "$include"/nqruntime/*.h; do
  name=nqruntime/$(basename "$header")
  printf '#include "%s"\n' "$name" >"$dir/header.cpp"
  if ! "$cxx" -std=c++20 "${flags[@]}" -I"$include" -fsyntax-only "$dir/header.cpp"; then
    echo "$name does not compile on its own"; status=1; continue
  fi
  # Project headers it reaches (system headers are left out by -MM); a
  # relative include could leave the public folder without a -I path.
  while read -r dependency; do
    case "$(realpath "$dependency")" in
      "$(realpath "$include")"/nqruntime/*) ;;
      *) echo "$name reaches $dependency"; status=1 ;;
    esac
  done < <("$cxx" -std=c++20 "${flags[@]}" -I"$include" -MM "$dir/header.cpp" | tr ' \\' '\n\n' | grep -v -e '^$' -e ':$' -e 'header.cpp$')
done

configure() {
  "$cmake" -S "$project" -B "$dir/$1" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DNQ_CONSUMER_WANTS="$2"
}
# Another major version is not offered as compatible.
if configure wrong-major 2.0 >"$dir/wrong-major.log" 2>&1; then
  echo "find_package(nqruntime 2.0) accepted version 1.5.0"; status=1
fi
configure consumer 1.2 >/dev/null
"$cmake" --build "$dir/consumer" >/dev/null
"$build/tools/zftgen" echo --format 0x70000 --out "$dir/echo.zft"
"$dir/consumer/consumer" "$dir/echo.zft" || status=1
exit $status
