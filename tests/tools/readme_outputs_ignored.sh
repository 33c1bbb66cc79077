#!/usr/bin/env bash
# What the README's commands write into the checkout is left out by its
# .gitignore: the files of --out and of the dump variables, the trace file,
# and the build folders of -B. Outside a git checkout there is nothing to ask
# and the test is skipped.
#   readme_outputs_ignored.sh <source root>
set -uo pipefail
root=$1
git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout"; exit 77; }

# A file the command writes, or a folder as "<folder>/".
mapfile -t outputs < <(grep -oE -- '(--out |NQRUNTIME_DEV_DUMP_GRAPH=|trace_example |-B )[^ `]+' "$root/README.md" |
  sed -E 's/^(--out |NQRUNTIME_DEV_DUMP_GRAPH=|trace_example )//; s/^-B (.*)$/\1\//' | sort -u)
# The scenario dump writes gc<i>.bin into the folder it names.
grep -q 'NQRUNTIME_DEV_DUMP_GC_SCENARIO=\. ' "$root/README.md" && outputs+=(gc0.bin)
for required in consumer/ build/ echo.zft trace.json g.dot gc0.bin; do
  [[ " ${outputs[*]} " == *" $required "* ]] || { echo "the README's commands no longer show $required"; exit 1; }
done
status=0
for output in "${outputs[@]}"; do
  git -C "$root" check-ignore -q --no-index -- "$output" || { echo "$output is not ignored"; status=1; }
done
exit $status
