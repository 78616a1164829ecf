#!/usr/bin/env bash
# Times the programs of two build trees side by side, so that a change can be
# checked to be no slower than before (the goal: within 3%). Inputs are a
# minute of speech (the shipped sample after a quarter second of silence,
# repeated; mono 16-bit 22050 Hz) and a minute of music-like tones with a
# little noise (stereo 16-bit 44100 Hz). Cases per input: tonepack with the
# defaults, tonepack -hq, toneunpack of the default ACM file and compare of
# that file against its WAV source.
#
# Before any timing, both trees must write the same bytes and print the same
# reports in every case, since a faster build that changes the output is not
# the same program; the script stops at the first difference.
#
# Each case is one hyperfine run with both commands, so that they are
# measured close together under the same machine state (hyperfine does all
# of old's runs, then all of new's); the means come from its JSON export.
# Run the same tree as OLD and NEW to see the noise floor.
#
# Needs hyperfine and python3.
# Usage: bench/compare_builds.sh OLD_DIR NEW_DIR [RUNS]
#        (build directories such as build/release; RUNS defaults to 10)
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "Usage: $0 OLD_DIR NEW_DIR [RUNS]" >&2
  exit 2
fi
runs=${3:-10}
case $runs in
  '' | *[!0-9]* | 0) echo "RUNS must be a positive whole number, not '$runs'" >&2; exit 2 ;;
esac
command -v hyperfine >/dev/null ||
  { echo "hyperfine is needed: apt-get install hyperfine (Debian)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
for tree in "$1" "$2"; do
  for tool in tonepack/tonepack toneunpack/toneunpack compare/compare; do
    [ -x "$tree/$tool" ] || { echo "Missing $tree/$tool: build that tree first" >&2; exit 1; }
  done
done
# Absolute, so that the commands do not depend on the directory they run in.
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
sample=$(cd "$(dirname "$0")/.." && pwd)/data/sample.wav

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

python3 "$(dirname "$0")/make_inputs.py" "$sample" "$dir"

# hyperfine splits a command as a shell does; quoted, paths may hold spaces.
q() { printf '%q' "$1"; }

# In the names below, @TREE@ stands for "old" or "new", so that each tree
# writes a file of its own.
t=@TREE@

# Runs one case's command with both trees and stops unless they wrote the
# same file (if any) and printed the same report.
check() {  # case-name written-file-or-empty program args...
  local name=$1 out=$2 program=$3
  shift 3
  local tree
  for tree in old new; do
    local root=$old
    [ $tree = new ] && root=$new
    local args=("$@")
    args=("${args[@]//"$t"/$tree}")
    if ! "$root/$program" "${args[@]}" >"$dir/$tree.stdout" 2>"$dir/$tree.stderr"; then
      echo "FAILED: $name: the $tree build ended with an error:" >&2
      cat "$dir/$tree.stderr" >&2
      exit 1
    fi
  done
  if ! diff -u --label "old: $name" --label "new: $name" "$dir/old.stdout" "$dir/new.stdout" >&2; then
    echo "FAILED: $name: the two builds print different reports" >&2
    exit 1
  fi
  if [ -n "$out" ] && ! cmp "${out//"$t"/old}" "${out//"$t"/new}" >&2; then
    echo "FAILED: $name: the two builds write different files" >&2
    exit 1
  fi
}

cases=()
declare -A old_cmd new_cmd
add() {  # case-name program args...
  local name=$1 program=$2
  shift 2
  cases+=("$name")
  local tree
  for tree in old new; do
    local root=$old
    [ $tree = new ] && root=$new
    local command arg
    command=$(q "$root/$program")
    for arg in "$@"; do
      command+=" $(q "${arg//"$t"/$tree}")"
    done
    if [ $tree = old ]; then old_cmd[$name]=$command; else new_cmd[$name]=$command; fi
  done
}

for input in speech music; do
  in=$dir/$input.wav
  check "$input tonepack" "$dir/$input-$t.acm" tonepack/tonepack "$in" "$dir/$input-$t.acm"
  check "$input tonepack -hq" "$dir/$input-hq-$t.acm" tonepack/tonepack "$in" "$dir/$input-hq-$t.acm" -hq
  # The ACM file of the defaults, the same from both trees, is the input of
  # the decoding cases.
  mv "$dir/$input-old.acm" "$dir/$input.acm"
  acm=$dir/$input.acm
  check "$input toneunpack" "$dir/$input-$t.wav" toneunpack/toneunpack "$acm" "$dir/$input-$t.wav"
  check "$input compare" "" compare/compare "$acm" "$in"
  rm -f "$dir"/"$input"-*.acm "$dir"/"$input"-*.wav
  echo "$input: both builds write the same bytes and print the same reports"

  add "$input tonepack" tonepack/tonepack "$in" "$dir/$input-$t.acm"
  add "$input tonepack -hq" tonepack/tonepack "$in" "$dir/$input-hq-$t.acm" -hq
  add "$input toneunpack" toneunpack/toneunpack "$acm" "$dir/$input-$t.wav"
  add "$input compare" compare/compare "$acm" "$in"
done

echo "old: $old"
echo "new: $new"
index=0
for name in "${cases[@]}"; do
  index=$((index + 1))
  echo
  echo "== $name"
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$dir/$index.json" \
    -n "old $name" "${old_cmd[$name]}" \
    -n "new $name" "${new_cmd[$name]}"
done

echo
python3 - "$dir" "${cases[@]}" <<'PY'
import json, sys
folder, names = sys.argv[1], sys.argv[2:]
print(f"{'case':22} {'old ms':>15} {'new ms':>15} {'new/old':>8}")
slower = []
for index, name in enumerate(names, 1):
    old, new = json.load(open(f"{folder}/{index}.json"))["results"]
    ratio = new["mean"] / old["mean"]
    for result in old, new:
        result["stddev"] = result["stddev"] or 0.0  # none from a single run
    mark = "  > 3%" if ratio > 1.03 else ""
    if mark:
        slower.append(name)
    print(f"{name:22} {1000 * old['mean']:8.1f} ± {1000 * old['stddev']:4.1f}"
          f" {1000 * new['mean']:8.1f} ± {1000 * new['stddev']:4.1f} {ratio:8.3f}{mark}")
print("(means ± standard deviations of the runs)")
if slower:
    print("Slower by more than 3%: " + ", ".join(slower) +
          ". Run again, with more runs, before believing it: compare the same build with itself for the noise.")
PY
