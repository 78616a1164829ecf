"""The Python module against the programs: read gives toneunpack's samples,
write gives tonepack's bytes, and every way in and out gives the same."""

import io
import os
import pathlib
import subprocess
import sys
import wave

import numpy as np
import pytest

import tonepack

SOURCE = pathlib.Path(os.environ.get("TONEPACK_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
TONEPACK = os.environ.get("TONEPACK_PROGRAM", "tonepack")
TONEUNPACK = os.environ.get("TONEPACK_UNPACK", "toneunpack")
VECTORS = SOURCE / "tests" / "data" / "vectors"


def sound(frames, channels=1, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(frames)
    tone = 6000 * np.sin(t[:, None] * (0.01 + 0.003 * np.arange(channels)))
    return (tone + rng.integers(-400, 400, (frames, channels))).astype(np.int16)


def unpacked(path, tmp_path, *switches):
    """toneunpack's samples of path, interleaved, as int16."""
    out = tmp_path / "unpacked.wav"
    subprocess.run([TONEUNPACK, *switches, str(path), str(out), "-k"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(str(out)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int16)


def packed(path, tmp_path, *args):
    out = tmp_path / "packed.acm"
    subprocess.run([TONEPACK, str(path), str(out), "-quiet", *args], check=True)
    return out.read_bytes()


def wav_file(path, samples, channels, rate):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes())
    return path


def damaged(tmp_path):
    good = (VECTORS / "q25-l5-s10-wav" / "expected.acm").read_bytes()
    bad = bytearray(good)
    bad[3000:3016] = bytes(range(16))
    path = tmp_path / "damaged.acm"
    path.write_bytes(bytes(bad))
    return path


def cut(tmp_path):
    good = (VECTORS / "q25-l5-s10-wav" / "expected.acm").read_bytes()
    path = tmp_path / "cut.acm"
    path.write_bytes(good[: len(good) // 2])
    return path


@pytest.mark.parametrize("name", [
    "vectors/default-raw16/expected.acm", "vectors/fd12-l2-s1-stereo/expected.acm",
    "vectors/q0-wav/input.wav", "vectors/fo5-l3-wav8/input.wav", "sample", "sample8",
    "vectors/default-raw16/input.raw", "damaged", "cut",
])
def test_read_gives_toneunpacks_samples(name, tmp_path):
    makers = {"damaged": damaged, "cut": cut}
    if name in makers:
        path = makers[name](tmp_path)
    elif name.startswith("sample"):
        path = SOURCE / "data" / f"{name}.wav"
    else:
        path = SOURCE / "tests" / "data" / name
    switches = ["-16"] if path.suffix == ".raw" else []
    want = unpacked(path, tmp_path, *switches)
    data, rate = tonepack.read(path, type="raw16" if switches else None, always_2d=True)
    assert data.dtype == np.int16
    assert rate == tonepack.info(path, type="raw16" if switches else None).rate
    np.testing.assert_array_equal(data.reshape(-1)[: len(want)], want)
    floats, _ = tonepack.read(path, dtype="float32", type="raw16" if switches else None)
    np.testing.assert_array_equal(floats.reshape(-1)[: len(want)], want / np.float32(32768))


def test_a_count_that_is_not_a_multiple_of_the_channels(tmp_path):
    samples = sound(3001).reshape(-1)
    path = tmp_path / "odd.acm"
    tonepack.write(path, samples, 22050, channels=2)
    info = tonepack.info(path)
    assert (info.samples, info.channels, info.frames) == (3001, 2, 1501)
    data, _ = tonepack.read(path)
    assert data.shape == (1501, 2)
    whole = data.reshape(-1)
    assert len(whole) == 3002 and whole[-1] == 0, "the last frame is made up with a zero"
    # toneunpack writes whole frames: the first 3000 samples.
    want = unpacked(path, tmp_path)
    np.testing.assert_array_equal(whole[: len(want)], want)


OPTIONS = [
    ({}, []),
    ({"budget": 25}, ["-q", "25"]),
    ({"lossless": True}, ["-q0"]),
    ({"levels": 3, "subblocks": 8}, ["-l", "3", "-s", "8"]),
    ({"design": "O", "filter_length": 5, "levels": 9}, ["-fo", "5", "-l", "9"]),
    ({"high_quality": True, "levels": -1}, ["-hq"]),
    ({"high_quality": True, "levels": 6, "budget": 25}, ["-hq", "-l", "6", "-q", "25"]),
    ({"high_quality": True, "levels": 5, "lossless": True}, ["-hq", "-l", "5", "-q0"]),
    ({"threads": 1}, ["-j", "1"]),
]


@pytest.mark.parametrize("options,args", OPTIONS)
@pytest.mark.parametrize("dtype", ["int16", "float32"])
def test_write_gives_tonepacks_bytes(options, args, dtype, tmp_path):
    samples = sound(60000, 2)
    wav = wav_file(tmp_path / "in.wav", samples, 2, 44100)
    want = packed(wav, tmp_path, "-c", "2", "-r", "44100", *args)
    data = samples if dtype == "int16" else samples / np.float32(32768)
    result = tonepack.write(None, data, 44100, **options)
    assert result.data == want
    assert result.bytes == len(want)
    assert result.levels == tonepack.info(want).levels


def test_sources_and_destinations_agree(tmp_path):
    samples = sound(20000)
    want = tonepack.write(None, samples, 22050).data
    path = tmp_path / "out.acm"
    tonepack.write(str(path), samples, 22050)
    assert path.read_bytes() == want
    buffer = io.BytesIO()
    tonepack.write(buffer, samples, 22050)
    assert buffer.getvalue() == want
    whole, _ = tonepack.read(path)
    for source in [path, str(path), want, bytearray(want), memoryview(want), io.BytesIO(want),
                   open(path, "rb")]:
        data, rate = tonepack.read(source)
        np.testing.assert_array_equal(data, whole)
        assert rate == 22050


def test_streaming_reads_and_writes_match_the_whole_file_calls(tmp_path):
    samples = sound(50000, 2)
    whole = tonepack.write(None, samples, 44100, budget=30).data
    decoded, _ = tonepack.read(whole)
    with tonepack.Reader(whole) as reader:
        assert reader.info.frames == 50000
        first = reader.read(1234)
        np.testing.assert_array_equal(first, decoded[:1234])
        reader.seek(40000)
        assert reader.tell() == 40000
        np.testing.assert_array_equal(reader.read(5000), decoded[40000:45000])
        reader.seek(10)
        np.testing.assert_array_equal(np.concatenate(list(reader.blocks(7000))), decoded[10:])
    np.testing.assert_array_equal(tonepack.read(whole, frames=100, start=30000)[0], decoded[30000:30100])
    np.testing.assert_array_equal(np.concatenate(list(tonepack.blocks(whole, 4096))), decoded)
    # Written in pieces, of both dtypes, as one call writes it.
    buffer = io.BytesIO()
    with tonepack.Encoder(buffer, channels=2, rate=44100, budget=30) as encoder:
        encoder.write(samples[:17000])
        encoder.write(samples[17000:30000] / np.float32(32768))
        encoder.write(samples[30000:])
    assert buffer.getvalue() == whole


def test_errors_are_the_librarys(tmp_path):
    with pytest.raises(tonepack.OpenError, match="No such file or directory"):
        tonepack.read(tmp_path / "missing.acm")
    with pytest.raises(tonepack.FormatError, match="Not an ACM file"):
        tonepack.read(b"not at all an ACM file", type="acm")
    with pytest.raises(tonepack.ArgumentError, match="'levels' should be between 0 and 15"):
        tonepack.write(None, sound(100), 22050, levels=16)
    with pytest.raises(tonepack.WriteError):
        tonepack.write("/dev/full", sound(100000), 22050)
    encoder = tonepack.Encoder(None)
    encoder.write(sound(10))
    encoder.close()
    with pytest.raises(tonepack.StateError):
        encoder.write(sound(10))
    assert issubclass(tonepack.OpenError, OSError) and issubclass(tonepack.ArgumentError, ValueError)
    with pytest.raises(ValueError):
        tonepack.read(sound(10).tobytes(), dtype="int32")
    with pytest.raises(TypeError):
        tonepack.write(None, np.zeros(10, dtype=np.int32), 22050)


def test_a_name_with_letters_beyond_ascii(tmp_path):
    path = tmp_path / "søn ÿ é.acm"
    tonepack.write(path, sound(5000), 22050)
    assert tonepack.info(path).samples == 5000
    with pytest.raises(tonepack.OpenError, match="søn ÿ"):
        tonepack.read(tmp_path / "søn ÿ missing.acm")


def test_threads_side_by_side_give_the_bytes_of_one_after_another():
    # In a fresh interpreter that has not imported NumPy yet, so that the
    # threads are the first to use the module's arrays: they must not wait
    # on each other for ever.
    code = """
import array, concurrent.futures, tonepack
files = [array.array('h', [(k * 7) % 30000 for k in range(40000 + 100 * i)]) for i in range(16)]
def encode(data):
    return tonepack.read(tonepack.write(None, data, 22050, threads=1).data)[0].tobytes()
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    side_by_side = list(pool.map(encode, files))
assert side_by_side == [encode(data) for data in files]
"""
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_a_bytes_source_is_one_run_of_bytes_held_while_it_is_read():
    acm = tonepack.write(None, sound(20000), 22050).data
    for strided in (memoryview(acm)[::2], memoryview(acm)[::-1]):
        with pytest.raises(TypeError):
            tonepack.read(strided)
    # Held while the reader lives: the bytes cannot change under it.
    buffer = bytearray(acm)
    reader = tonepack.Reader(buffer)
    with pytest.raises(BufferError):
        buffer.extend(b"x" * 1000)
    np.testing.assert_array_equal(reader.read(), tonepack.read(acm)[0])
    reader.close()
    buffer.extend(b"x")  # let go by close
    with pytest.raises(tonepack.StateError):
        reader.read()
