#!/usr/bin/env python3
"""Prints the figures compare prints for two sound files, computed with NumPy
from tonepack.read: the largest magnitude in each, the largest error, the
mean square error (over the longer file, the shorter one filled with zeros)
and its root.

    compare_figures.py original.wav encoded.acm
"""

import sys

import numpy as np

import tonepack


def figures(first, second):
    a = tonepack.read(first, always_2d=True)[0].reshape(-1)[: tonepack.info(first).samples]
    b = tonepack.read(second, always_2d=True)[0].reshape(-1)[: tonepack.info(second).samples]
    n = max(len(a), len(b))
    x = np.zeros(n, np.int64)
    y = np.zeros(n, np.int64)
    x[: len(a)] = a
    y[: len(b)] = b
    error = np.abs(x - y)
    mean_square = float(np.sum(error * error)) / n if n > 0 else 0.0
    return (int(np.abs(x).max(initial=0)), int(np.abs(y).max(initial=0)), int(error.max(initial=0)),
            mean_square)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: compare_figures.py FILE1 FILE2")
    largest_first, largest_second, largest_error, mean_square = figures(sys.argv[1], sys.argv[2])
    print(f"Max. abs. value in the 1st file: {largest_first}")
    print(f"Max. abs. value in the 2nd file: {largest_second}")
    print(f"Max. error: {largest_error}")
    print(f"Mean square error: {mean_square:g}")
    print(f"Root mean square error: {mean_square ** 0.5:10.3f}")


if __name__ == "__main__":
    main()
