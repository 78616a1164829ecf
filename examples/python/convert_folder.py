#!/usr/bin/env python3
"""Converts every sound file of a folder (WAV, ACM, or headerless 16-bit
samples, as tonepack detects them) into an ACM file in another folder, on a
pool of threads: each encode releases the GIL, so the files go side by side.
Progress is shown with tqdm if it is installed, else as a count.

    convert_folder.py IN_DIR OUT_DIR [--budget 50] [--high-quality] [--jobs N]
"""

import argparse
import concurrent.futures
import os
import pathlib
import sys

import tonepack


def convert(source, target, budget, high_quality):
    data, rate = tonepack.read(source)
    channels = tonepack.info(source).channels
    # Each file on one thread: the pool gives the parallelism.
    return tonepack.write(target, data, rate, channels=channels, budget=budget,
                          high_quality=high_quality, levels=-1 if high_quality else 7, threads=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=pathlib.Path)
    parser.add_argument("target", type=pathlib.Path)
    parser.add_argument("--budget", type=float, default=50.0)
    parser.add_argument("--high-quality", action="store_true")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    args.target.mkdir(parents=True, exist_ok=True)
    files = sorted(p for p in args.source.iterdir() if p.is_file())
    try:
        from tqdm import tqdm
        progress = tqdm(total=len(files), unit="file")
    except ImportError:
        progress = None
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = {pool.submit(convert, f, args.target / (f.stem + ".acm"), args.budget,
                            args.high_quality): f for f in files}
        for done, job in enumerate(concurrent.futures.as_completed(jobs), 1):
            try:
                job.result()
            except tonepack.Error as e:
                failed += 1
                print(f"{jobs[job]}: {e}", file=sys.stderr)
            if progress is not None:
                progress.update()
            else:
                print(f"\r{done}/{len(files)}", end="", file=sys.stderr, flush=True)
    if progress is not None:
        progress.close()
    else:
        print(file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
