#!/usr/bin/env python3
"""Times the Python module beside the C++ library on a minute of 44.1 kHz
stereo music-like tones (5.3 M samples): tonepack.read of the ACM file from
bytes against the library's decode from memory, tonepack.write against the
library's encode with the same threads, and 16 such files encoded one after
another against a pool of 8 threads (one thread an encode), which pays only
while the GIL is released.

Usage: PYTHONPATH=BUILD/python bench/python_bench.py BUILD/bench/library_timing [RUNS]
"""

import concurrent.futures
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import tonepack


def median_ms(action, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    timing = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    rng = np.random.default_rng(3)
    t = np.arange(44100 * 60)[:, None] / 44100
    music = (5000 * np.sin(2 * np.pi * np.array([220, 330]) * t)
             + 2000 * np.sin(2 * np.pi * np.array([554, 440]) * t * (1 + 0.001 * np.sin(t)))
             + rng.integers(-300, 300, t.shape[:1] + (2,))).astype(np.int16)
    acm = tonepack.write(None, music, 44100).data
    with tempfile.NamedTemporaryFile(suffix=".acm") as f:
        f.write(acm)
        f.flush()
        for threads in (1, 0):
            out = subprocess.run([timing, f.name, str(threads), str(runs)], check=True,
                                 capture_output=True, text=True).stdout.split()
            library = {out[0]: float(out[1]), out[2]: float(out[3])}
            if threads == 1:
                read = median_ms(lambda: tonepack.read(acm), runs)
                print(f"read:  module {read:8.2f} ms, library {library['decode']:8.2f} ms, "
                      f"module/library {read / library['decode']:.3f}")
            write = median_ms(lambda: tonepack.write(None, music, 44100, threads=threads), runs)
            name = "one thread" if threads == 1 else "default threads"
            print(f"write, {name}: module {write:8.2f} ms, library {library['encode']:8.2f} ms, "
                  f"module/library {write / library['encode']:.3f}")
    files = [music[i * 1000:] for i in range(16)]
    encode = lambda data: tonepack.write(None, data, 44100, threads=1)  # noqa: E731
    start = time.perf_counter()
    for data in files:
        encode(data)
    one_by_one = time.perf_counter() - start
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        start = time.perf_counter()
        list(pool.map(encode, files))
        pooled = time.perf_counter() - start
    print(f"16 encodes: one after another {one_by_one * 1000:.0f} ms, pool of 8 {pooled * 1000:.0f} ms, "
          f"{one_by_one / pooled:.2f} times as fast")


if __name__ == "__main__":
    main()
