#!/usr/bin/env bash
# The figures of tonepack's speed on one file, against flac -5 on the same
# WAV files (bench/make_inputs.py makes them: a minute of speech, a minute
# of music, and the music for 10 and 60 minutes):
#   - -j 1 with the defaults, music and speech, beside flac -5;
#   - the defaults (every core) on 10 minutes of music, beside -j 1 and
#     flac -5, and on two cores (taskset) beside -j 1 there;
#   - -hq beside the plain defaults, music and speech;
#   - -l 15 beside -l 7 at -j 1;
#   - peak memory with the defaults and with -hq for 10 and 60 minutes.
# Before timing, every -j gives the bytes of -j 1 on each input.
# Needs hyperfine, flac, python3, taskset and /usr/bin/time (Debian
# packages hyperfine, flac, python3, util-linux, time).
# Usage: bench/threads.sh [build dir, default build/release] [RUNS, default 10]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-10}
tonepack=$build/tonepack/tonepack
[ -x "$tonepack" ] || { echo "Missing $tonepack: build it first" >&2; exit 1; }
for tool in hyperfine flac python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 "$here/make_inputs.py" "$here/../data/sample.wav" "$dir" 10 60

for input in speech music music_10min; do
  "$tonepack" "$dir/$input.wav" "$dir/one.acm" -j 1 -quiet
  for j in 2 7 16; do
    "$tonepack" "$dir/$input.wav" "$dir/many.acm" -j "$j" -quiet
    cmp "$dir/one.acm" "$dir/many.acm" || { echo "FAILED: -j $j differs on $input" >&2; exit 1; }
  done
done

q() { printf '%q' "$1"; }
t=$(q "$tonepack")
side() {  # title, commands...
  echo
  echo "== $1"
  shift
  hyperfine -N --warmup 2 --runs "$runs" "$@" 2>&1 | grep -E 'Benchmark|Time|±|faster'
}
for input in music speech; do
  in=$(q "$dir/$input.wav")
  side "-j 1 and flac -5, a minute of $input" \
    "$t $in $(q "$dir/a.acm") -j 1" "flac -5 -f -s -o $(q "$dir/a.flac") $in"
done
in=$(q "$dir/music_10min.wav")
side "10 minutes of music: every core, -j 1, flac -5" \
  "$t $in $(q "$dir/a.acm")" "$t $in $(q "$dir/b.acm") -j 1" "flac -5 -f -s -o $(q "$dir/a.flac") $in"
side "10 minutes of music on two cores" \
  "taskset -c 0,1 $t $in $(q "$dir/a.acm") -j 2" "taskset -c 0,1 $t $in $(q "$dir/b.acm") -j 1"
for input in music speech; do
  in=$(q "$dir/$input.wav")
  side "-hq and the plain defaults, a minute of $input" \
    "$t $in $(q "$dir/a.acm") -hq" "$t $in $(q "$dir/b.acm")"
done
in=$(q "$dir/music.wav")
side "-l 15 and -l 7 at -j 1, a minute of music" \
  "$t $in $(q "$dir/a.acm") -j 1 -l 15" "$t $in $(q "$dir/b.acm") -j 1 -l 7"
echo
for input in music_10min music_60min; do
  peak=$(/usr/bin/time -f %M "$tonepack" "$dir/$input.wav" "$dir/a.acm" -quiet 2>&1 >/dev/null | tail -1)
  echo "peak memory with the defaults, $input: $peak KiB"
  peak=$(/usr/bin/time -f %M "$tonepack" "$dir/$input.wav" "$dir/a.acm" -quiet -hq 2>&1 >/dev/null | tail -1)
  echo "peak memory with -hq, $input: $peak KiB"
done
