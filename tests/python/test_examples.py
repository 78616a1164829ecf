"""The Python examples do what they say: the compare figures are compare's
own lines, and the folder converter writes tonepack's files."""

import os
import pathlib
import subprocess
import sys

import numpy as np

import tonepack

SOURCE = pathlib.Path(os.environ.get("TONEPACK_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
EXAMPLES = SOURCE / "examples" / "python"
TONEPACK = os.environ.get("TONEPACK_PROGRAM", "tonepack")
COMPARE = os.environ.get("TONEPACK_COMPARE", "compare")


def test_compare_figures_are_compares(tmp_path):
    original = SOURCE / "data" / "sample.wav"
    encoded = tmp_path / "sample.acm"
    subprocess.run([TONEPACK, str(original), str(encoded), "-quiet", "-c", "1", "-q", "20"], check=True)
    # A file shorter than the other: the gap counts as zeros.
    data, rate = tonepack.read(original)
    shorter = tmp_path / "shorter.acm"
    tonepack.write(shorter, data[:100000], rate)
    for first, second in [(original, encoded), (original, shorter)]:
        want = subprocess.run([COMPARE, str(first), str(second)], check=True, capture_output=True,
                              text=True).stdout.splitlines()
        got = subprocess.run([sys.executable, str(EXAMPLES / "compare_figures.py"), str(first),
                              str(second)], check=True, capture_output=True, text=True).stdout
        assert got.splitlines() == [line for line in want if line.startswith(("Max.", "Mean", "Root"))]


def test_the_folder_converter_writes_tonepacks_files(tmp_path):
    source = tmp_path / "in"
    source.mkdir()
    rng = np.random.default_rng(5)
    for i, channels in enumerate([1, 2, 2]):
        data = rng.integers(-3000, 3000, (20000 + 777 * i, channels)).astype(np.int16)
        tonepack.write(source / f"s{i}.acm", data, 22050 + i, channels=channels, lossless=True)
    target = tmp_path / "out"
    subprocess.run([sys.executable, str(EXAMPLES / "convert_folder.py"), str(source), str(target),
                    "--budget", "30", "--jobs", "3"], check=True, capture_output=True)
    for f in sorted(source.iterdir()):
        info = tonepack.info(f)
        want = tmp_path / "want.acm"
        subprocess.run([TONEPACK, str(f), str(want), "-quiet", "-q", "30", "-c", str(info.channels),
                        "-r", str(info.rate)], check=True)
        assert (target / (f.stem + ".acm")).read_bytes() == want.read_bytes(), f.name
