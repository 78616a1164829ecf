#!/usr/bin/env bash
# Converts a 60-second recording (the shipped sample repeated with sox) with
# tonepack's defaults, side by side with flac -5 on the same WAV, and reports
# peak memory for a 60 s and a 10 min input.
# Needs sox, flac, hyperfine and /usr/bin/time (Debian packages of those names,
# time for the last).
# Usage: bench/tonepack_vs_flac.sh [build dir, default build/release]
set -euo pipefail
build=${1:-build/release}
tonepack=$build/tonepack/tonepack
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sample=$(dirname "$0")/../data/sample.wav
seconds=$(soxi -D "$sample")
repeat() {  # repeat <seconds> <output>
  sox "$sample" "$2" repeat "$(awk -v want="$1" -v have="$seconds" 'BEGIN { print int(want / have) }')"
}
repeat 60 "$dir/60s.wav"
repeat 600 "$dir/10min.wav"
echo "60 s input: $(soxi -D "$dir/60s.wav") s; 10 min input: $(soxi -D "$dir/10min.wav") s"

hyperfine -N --warmup 2 --runs 10 \
  "$tonepack $dir/60s.wav $dir/60s.acm" \
  "flac -5 -f -s -o $dir/60s.flac $dir/60s.wav"

for input in 60s 10min; do
  peak=$(/usr/bin/time -f %M "$tonepack" "$dir/$input.wav" "$dir/$input.acm" 2>&1 >/dev/null | tail -1)
  echo "tonepack peak memory, $input input: $peak KiB"
done
