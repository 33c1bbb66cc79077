#!/usr/bin/env bash
# The README's Environment section names every NQRUNTIME_ variable the
# runtime, its Python module and its tools read, and no other. A variable is
# read where its whole name is a string literal in the sources of those
# folders; tests, benchmarks and examples read their own variables and are
# left out.
#   readme_environment.sh <source root>
set -euo pipefail
root=$1
documented=$(awk '/^## /{on = ($0 == "## Environment")} on' "$root/README.md" |
  grep -oE '^- `NQRUNTIME_[A-Z0-9_]+`' | grep -oE 'NQRUNTIME_[A-Z0-9_]+' | sort -u)
read=$(cd "$root" && grep -rhoE "[\"']NQRUNTIME_[A-Z0-9_]+[\"']" src include vcommon tools python tessar zft hwprof |
  grep -oE 'NQRUNTIME_[A-Z0-9_]+' | sort -u)
if [[ -z "$read" ]]; then
  echo "no variable found in the sources"; exit 1
fi
status=0
if missing=$(comm -13 <(echo "$documented") <(echo "$read")) && [[ -n "$missing" ]]; then
  echo "read but not in the README's Environment section:"; echo "$missing"; status=1
fi
if extra=$(comm -23 <(echo "$documented") <(echo "$read")) && [[ -n "$extra" ]]; then
  echo "in the README's Environment section but read nowhere:"; echo "$extra"; status=1
fi
exit $status
