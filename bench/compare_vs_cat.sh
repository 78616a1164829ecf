#!/usr/bin/env bash
# Times the built compare on two different 16-bit WAV files of 10 million
# samples each against cat of both files to /dev/null, files in the page
# cache. Usage: bench/compare_vs_cat.sh [path/to/compare]
set -euo pipefail
compare=${1:-build/release/compare/compare}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" <<'PY'
import os, struct, sys
n = 10_000_000
for i in (1, 2):
    with open(os.path.join(sys.argv[1], f"{i}.wav"), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + 2 * n) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, 22050, 44100, 2, 16) +
                b"data" + struct.pack("<I", 2 * n))
        f.write(os.urandom(2 * n))
PY
cat "$dir/1.wav" "$dir/2.wav" >/dev/null
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 3 --runs 20 "cat $dir/1.wav $dir/2.wav" "$compare $dir/1.wav $dir/2.wav"
else
  time (for i in $(seq 20); do cat "$dir/1.wav" "$dir/2.wav" >/dev/null; done)
  time (for i in $(seq 20); do "$compare" "$dir/1.wav" "$dir/2.wav" >/dev/null; done)
fi
