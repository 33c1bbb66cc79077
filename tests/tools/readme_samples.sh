#!/usr/bin/env bash
# The README's sample commands as written, in a directory where build/ is the
# tree under test: every line that writes a sample with zftgen, then every
# line that checks one or runs nq_model_info, nq_launch_check or nq_gc_check,
# exits 0, and every warning such a line prints is one the README quotes. A
# sample that none of those lines names creates and launches with the tools'
# defaults, on the emulated card the README's launch lines use.
# Then each Python sample (an indented block that begins with an import) runs
# there through the tree's module on an emulated card and exits 0.
#   readme_samples.sh <README.md> <build tree> <python> [<environment the python needs>...]
set -uo pipefail
readme=$1 tree=$2 python=$3
python_env=("${@:4}")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$tree" "$dir/build"
cd "$dir"
status=0

# The indented lines of the README, continuations joined, comments dropped.
mapfile -t commands < <(awk '
  /^    [^ ]/ || joined != "" {
    line = $0
    sub(/^ +/, "", line)
    if (line ~ /\\$/) { sub(/ *\\$/, " ", line); joined = joined line; next }
    line = joined line
    joined = ""
    sub(/ +# .*$/, "", line)
    print line
  }' "$readme" | grep -E '^([A-Z_]+=[^ ]* )*build/tools/(zftgen|nq_model_info|nq_launch_check|nq_gc_check) ')
if [[ ${#commands[@]} -eq 0 ]]; then
  echo "no sample command found in $readme"; exit 1
fi
# The README as one line, so that a quoted message may wrap.
readme_text=$(tr -s '\n ' '  ' <"$readme")
run() {
  if ! bash -c "$1" >out 2>&1; then
    echo "'$1' failed:"; cat out; status=1
  fi
  # The log pattern puts "] " before the message.
  while IFS= read -r warning; do
    [[ "$readme_text" == *"\"$warning\""* ]] || { echo "'$1' warns \"$warning\", which the README does not quote"; status=1; }
  done < <(grep -E '^W[0-9]{4} ' out | sed 's/^[^]]*\] //' | sort -u)
}
named=""
for command in "${commands[@]}"; do
  [[ "$command" == *" --out "* ]] && run "$command"
done
for command in "${commands[@]}"; do
  [[ "$command" == *" --out "* ]] && continue
  run "$command"
  named+=" $command"
done
for sample in *.zft; do
  [[ "$named" == *" $sample"* || "$named" == *"/$sample"* ]] && continue
  run "build/tools/nq_model_info $sample"
  run "NQRUNTIME_DEV_EMULATED_PCIE=1 build/tools/nq_launch_check $sample"
done

# Each Python sample into python_sample_<n>.py, its blank lines kept.
awk '
  /^    / {
    line = substr($0, 5)
    if (!inblock) { inblock = 1; python = line ~ /^(import|from) /; if (python) n++ }
    if (python) print line > ("python_sample_" n ".py")
    next
  }
  /^$/ { if (inblock && python) print "" > ("python_sample_" n ".py"); next }
  { inblock = 0 }' "$readme"
samples=(python_sample_*.py)
if [[ ! -e "${samples[0]}" ]]; then
  echo "no Python sample found in $readme"; status=1
fi
for sample in "${samples[@]}"; do
  [[ -e "$sample" ]] || continue
  if ! env "${python_env[@]}" NQRUNTIME_DEV_EMULATED_PCIE=1 PYTHONPATH=build/python PYTHONDONTWRITEBYTECODE=1 \
      "$python" "$sample" >out 2>&1; then
    echo "the README's Python sample failed:"; cat "$sample"; echo "printed:"; cat out; status=1
  fi
done
rm -f out
exit $status
