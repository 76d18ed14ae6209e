#!/usr/bin/env bash
# scripts/check-layout on small trees of its own: one fault each, and a sound tree.
#   check_layout_test.sh SCRIPT WORK_FOLDER
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
failed=0

# A tree with folders low (bottom), mid and high, and a listed folder that does not exist.
sound_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/cmake" "$work/tree/src/low" "$work/tree/src/mid" "$work/tree/src/high"
  printf 'low  # the bottom\nabsent\nmid\nhigh\n' >"$work/tree/cmake/layers.txt"
  printf '#pragma once\n' >"$work/tree/src/low/base.hpp"
  printf '#include "low/base.hpp"\n' >"$work/tree/src/mid/part.hpp"
  printf '#include "mid/part.hpp"\n#include "low/base.hpp"\n' >"$work/tree/src/mid/part.cpp"
  printf '#include "mid/part.hpp"\n' >"$work/tree/src/high/top.cpp"
}

# name | the fault written into the sound tree | what check-layout prints
cases=(
  "sound tree||every include points down"
  "include up|printf '#include \"high/top.hpp\"\\n' >>src/mid/part.cpp|src/mid/part.cpp:3: mid includes high, which is not below it"
  "include of no folder|printf '#include \"gone/x.hpp\"\\n' >>src/low/base.hpp|includes gone, which is not a source folder"
  "unlisted folder|mkdir src/stray|src/stray has no place in the layout order"
  "circle of two files|printf '#include \"mid/other.hpp\"\\n' >>src/mid/part.cpp; printf '#include \"mid/part.hpp\"\\n' >src/mid/other.cpp; printf '#pragma once\\n' >src/mid/other.hpp|a circle of files: mid/"
  "circle of three files|printf '#include \"low/b.hpp\"\\n' >src/low/a.cpp; printf '#include \"low/c.hpp\"\\n' >src/low/b.hpp; printf '#include \"low/a.hpp\"\\n' >src/low/c.cpp|a circle of files: low/"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name fault expected <<<"$entry"
  sound_tree
  (cd "$work/tree" && eval "$fault")
  status=0
  out=$(bash "$script" "$work/tree" 2>&1) || status=$?
  want=1
  [ -n "$fault" ] || want=0
  if [ $status -ne $want ] || ! grep -qF "$expected" <<<"$out"; then
    echo "FAIL $name: exit $status (want $want), output:"
    echo "$out"
    failed=1
  else
    echo "ok   $name"
  fi
done
rm -rf "$work"
exit $failed
