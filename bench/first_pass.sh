#!/usr/bin/env bash
# What the first pass of -hq under a budget costs: the first pass alone
# (first_pass_benchmark, one thread and 15) on a minute of music and of
# speech (bench/make_inputs.py), beside the whole -hq -j 1 of this build and
# of an older one, whose -hq spends the budget block by block and makes no
# first pass.
# Needs hyperfine and python3, and a bench build (cmake --preset bench &&
# cmake --build --preset bench) beside the release build.
# Usage: bench/first_pass.sh OLD_BUILD [BUILD, default build/release]
#        [BENCH_BUILD, default build/bench] [RUNS, default 10]
set -euo pipefail
old=$(cd "$1" && pwd)
build=$(cd "${2:-build/release}" && pwd)
bench=$(cd "${3:-build/bench}" && pwd)
runs=${4:-10}
for program in "$old/tonepack/tonepack" "$build/tonepack/tonepack" "$bench/bench/first_pass_benchmark"; do
  [ -x "$program" ] || { echo "Missing $program: build it first" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 "$here/make_inputs.py" "$here/../data/sample.wav" "$dir"
q() { printf '%q' "$1"; }
for input in music speech; do
  in=$dir/$input.wav
  echo
  echo "== the first pass alone, a minute of $input"
  TONEPACK_FIRST_PASS_INPUT=$in "$bench/bench/first_pass_benchmark" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>&1 | grep -E 'median'
  echo
  echo "== -hq -j 1, this build and the older one, a minute of $input"
  hyperfine -N --warmup 2 --runs "$runs" \
    "$(q "$build/tonepack/tonepack") $(q "$in") $(q "$dir/new.acm") -hq -j 1" \
    "$(q "$old/tonepack/tonepack") $(q "$in") $(q "$dir/old.acm") -hq -j 1" 2>&1 |
    grep -E 'Benchmark|Time|±|faster'
done
