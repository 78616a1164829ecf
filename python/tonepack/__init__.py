"""ACM sound files, and the other files the tonepack tools read, as NumPy arrays.

    data, rate = tonepack.read("music.acm")            # int16, (frames, channels)
    tonepack.write("out.acm", data, rate, budget=25)   # tonepack's bytes

A source is a path, a bytes-like object holding the file, or a binary file
object; errors are tonepack.Error and its subclasses, with the library's text.
"""

from ._tonepack import (  # noqa: F401
    ArgumentError,
    Encoder,
    Error,
    FormatError,
    Info,
    OpenError,
    OutOfMemoryError,
    Reader,
    SeekError,
    StateError,
    WriteError,
    WriteResult,
    info,
    read,
    write,
)

__all__ = [
    "ArgumentError", "Encoder", "Error", "FormatError", "Info", "OpenError",
    "OutOfMemoryError", "Reader", "SeekError", "StateError", "WriteError", "WriteResult",
    "blocks", "info", "read", "write",
]


def blocks(source, blocksize=65536, dtype="int16", type=None, always_2d=False):
    """The file's frames, blocksize at a time, as arrays like read's."""
    with Reader(source, type) as reader:
        while True:
            block = reader.read(blocksize, dtype, always_2d)
            if len(block) == 0:
                return
            yield block


def _reader_blocks(self, blocksize=65536, dtype="int16", always_2d=False):
    """The rest of the file, blocksize frames at a time."""
    while True:
        block = self.read(blocksize, dtype, always_2d)
        if len(block) == 0:
            return
        yield block


Reader.blocks = _reader_blocks
