#!/usr/bin/env bash
# Decodes the ACM file of a 60-second stereo recording (the shipped sample
# repeated and doubled into two channels with sox) with toneunpack, side by
# side with flac -d of the same recording. Needs sox, flac and hyperfine.
# Usage: bench/toneunpack_vs_flac.sh [build dir, default build/release]
set -euo pipefail
build=${1:-build/release}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sample=$(dirname "$0")/../data/sample.wav
times=$(awk -v have="$(soxi -D "$sample")" 'BEGIN { print int(60 / have) }')
sox "$sample" "$dir/stereo.wav" remix 1 1 repeat "$times"
echo "input: $(soxi -c "$dir/stereo.wav") channels, $(soxi -D "$dir/stereo.wav") s"
"$build/tonepack/tonepack" "$dir/stereo.wav" "$dir/stereo.acm" -c 2 -r 22050 >/dev/null
flac -5 -s -f -o "$dir/stereo.flac" "$dir/stereo.wav"
hyperfine -N --warmup 2 --runs 20 \
  "$build/toneunpack/toneunpack $dir/stereo.acm $dir/from-acm.wav" \
  "flac -d -s -f -o $dir/from-flac.wav $dir/stereo.flac"
