#!/usr/bin/env bash
# Fails when a file under src/, python/ or tools/ includes a header of a layer
# above its own, or of a peer layer: such an include ties a lower layer to code
# built on top of it, and the folders stop being separable.
set -euo pipefail
root=${1:?usage: check_include_direction.sh <project source dir>}

# Layers, lowest first, one rank a line: a file may include its own layer and
# every line above it. Layers sharing a line are peers and may not include each
# other. A layer is named by its folder (under src/, or python/ and tools/ at
# the top); "name=folder,folder" makes one layer of several folders. Subfolders
# belong to their folder's layer unless listed as layers of their own. tools
# stays on top so it may include anything.
layers='
libraries=nqruntime,vcommon,zft,hwprof,tessar
core
platform
device
convert
cpuops
model
accelerator inference/task
inference/request
inference/async
api
python
tools
'

# The launch cycle: the accelerator, a model launching itself (with its
# asynchronous pipeline) and the task path need each other, and that closes
# in these files only (their headers keep forward declarations). A file
# (glob, * stays within one folder), then the folders it may include against
# the direction.
exceptions='
src/accelerator/*.cpp        inference/task
src/inference/task/*.cpp     accelerator
src/model/model_launch.cpp   accelerator inference/task inference/async
'

if ! cd "$root" 2>/dev/null; then
  echo "include direction: no such directory: $root"; exit 1
fi
dirs=()
for d in src python tools; do
  if [[ -d $d ]]; then dirs+=("$d"); fi
done
files=()
if ((${#dirs[@]})); then
  mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)
fi
# A wrong path must not pass for a clean tree.
if ((${#files[@]} == 0)); then
  echo "include direction: no .h, .cpp or .inc file under src/, python/ or tools/ of $root"; exit 1
fi

awk -v layerTable="$layers" -v exceptionTable="$exceptions" '
  BEGIN {
    nr = split(layerTable, lines, "\n")
    rank = 0
    for (i = 1; i <= nr; i++) {
      nw = split(lines[i], words, " ")
      if (nw == 0) continue
      for (w = 1; w <= nw; w++) {
        name = words[w]; folders = name
        eq = index(name, "=")
        if (eq > 0) { folders = substr(name, eq + 1); name = substr(name, 1, eq - 1) }
        nf = split(folders, fs, ",")
        for (f = 1; f <= nf; f++) {
          layerOf[fs[f]] = name
          split(fs[f], first, "/"); layerTop[first[1]] = 1
        }
        rankOf[name] = rank
      }
      rank++
    }
    ne = split(exceptionTable, lines, "\n")
    nex = 0
    for (i = 1; i <= ne; i++) {
      nw = split(lines[i], words, " ")
      if (nw < 2) continue
      re = words[1]
      gsub(/\./, "\\.", re); gsub(/\*/, "[^/]*", re)
      nex++; exFile[nex] = "^" re "$"; exFolders[nex] = ""
      for (w = 2; w <= nw; w++) exFolders[nex] = exFolders[nex] " " words[w] "/"
    }
  }
  # The layer of a path: its longest leading folders that name one.
  function layer(path,    parts, n, k, prefix, found) {
    n = split(path, parts, "/"); prefix = ""; found = ""
    for (k = 1; k < n; k++) {
      prefix = (k == 1 ? parts[1] : prefix "/" parts[k])
      if (prefix in layerOf) found = layerOf[prefix]
    }
    return found
  }
  function excepted(file, included,    e, nw, words, w) {
    for (e = 1; e <= nex; e++) {
      if (file !~ exFile[e]) continue
      nw = split(exFolders[e], words, " ")
      for (w = 1; w <= nw; w++)
        if (substr(included, 1, length(words[w])) == words[w]) return 1
    }
    return 0
  }
  FNR == 1 { own = FILENAME; sub(/^src\//, "", own); ownLayer = layer(own) }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    line = $0; sub(/\r$/, "", line)
    start = index(line, "\"")
    rest = substr(line, start + 1)
    path = substr(rest, 1, index(rest, "\"") - 1)
    checked++
    split(path, parts, "/")
    # A first folder that names no layer is local to the including folder
    # ("bindings.h" in python/, "usb_service_sim/..." in tools/).
    if (!(parts[1] in layerTop)) next
    target = layer(path)
    if (target == "") {
      print FILENAME ":" FNR ": includes \"" path "\" (no layer holds " parts[1] "/ directly)"; bad = 1; next
    }
    if (ownLayer == "") {
      if (!(FILENAME in homeless)) {
        print FILENAME ":" FNR ": includes \"" path "\" (the file lies in no layer; give its folder a place in the layer table)"
        homeless[FILENAME] = 1; bad = 1
      }
      next
    }
    if (target == ownLayer || rankOf[target] < rankOf[ownLayer]) next
    if (excepted(FILENAME, path)) next
    print FILENAME ":" FNR ": includes \"" path "\" (layer " ownLayer " may not include layer " target ")"
    bad = 1
  }
  END {
    if (!bad) print "include direction: " checked + 0 " includes checked, all point down"
    exit bad
  }
' "${files[@]}"
