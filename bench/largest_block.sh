#!/bin/sh
# Time and peak memory of each program on one block of the format's largest
# shape: a 14-byte file of 15 levels and 4095 rows (2^15 x 4095 values in its
# one block) for 1000 samples, its stream all zero bits past the header.
# Then, under an address space below one block, every program must say
# "Error: Cannot allocate memory" and exit 1.
# Usage: bench/largest_block.sh [BUILD_DIR]   (default build/release)
set -u
build=${1:-build/release}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# magic, 1000 samples, 1 channel, 22050 Hz, levels 15 | subblocks 4095 << 4
printf '\227\050\003\001\350\003\000\000\001\000\042\126\377\377' > "$dir/big.acm"
python3 - "$dir/small.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(22050)
    w.writeframes(bytes(2000))
PY
block=$(( (1 << 15) * 4095 ))
echo "one block: $block values ($(( block * 4 / 1048576 )) MiB as int32)"
measure() {
  name=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time" "$@" > /dev/null 2> "$dir/err"
  rc=$?
  set -- $(tail -n 1 "$dir/time")
  printf '%-34s status %d  %6s s  peak %5d MiB\n' "$name" "$rc" "$1" $(( $2 / 1024 ))
}
measure "toneunpack" "$build/toneunpack/toneunpack" "$dir/big.acm" "$dir/out.wav"
measure "compare (itself)" "$build/compare/compare" "$dir/big.acm" "$dir/big.acm"
measure "compare (a small WAV)" "$build/compare/compare" "$dir/big.acm" "$dir/small.wav"
measure "tonepack -hq -l 5 (from it)" "$build/tonepack/tonepack" -ACM "$dir/big.acm" "$dir/o.acm" -hq -l 5
measure "tonepack -hq -j 1 (from it)" "$build/tonepack/tonepack" -ACM "$dir/big.acm" "$dir/o.acm" -hq -j 1
measure "tonepack -hq (from it)" "$build/tonepack/tonepack" -ACM "$dir/big.acm" "$dir/o.acm" -hq
measure "tonepack -hq -j 8 (from it)" "$build/tonepack/tonepack" -ACM "$dir/big.acm" "$dir/o.acm" -hq -j 8
# Below one block of int32 values: each must fail for memory.
limit=$(( block * 4 / 1024 / 2 ))
for run in "toneunpack/toneunpack $dir/big.acm $dir/out.wav" \
           "compare/compare $dir/big.acm $dir/small.wav" \
           "tonepack/tonepack -ACM $dir/big.acm $dir/o.acm -hq"; do
  ( ulimit -v $limit; $build/$run > /dev/null 2> "$dir/err" )
  rc=$?
  printf 'under %d MiB: %-22s status %d  %s\n' $(( limit / 1024 )) "${run%% *}" $rc "$(head -n 1 "$dir/err")"
done
