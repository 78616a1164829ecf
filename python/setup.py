"""Builds the extension _tonepack with the project's own CMake build (the
library and the module, as the test presets build them) for the interpreter
that runs pip, and puts it into the package."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        with tempfile.TemporaryDirectory(prefix="tonepack-build-") as build:
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", str(ROOT), "-B", build, *generator,
                            "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                            "-DTONEPACK_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
                           check=True)
            jobs = str(os.cpu_count() or 1)
            subprocess.run(["cmake", "--build", build, "--target", "_tonepack", "-j", jobs],
                           check=True)
            built = next(pathlib.Path(build, "python", "tonepack").glob("_tonepack*"))
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(built, target)


setup(ext_modules=[Extension("tonepack._tonepack", sources=[])], cmdclass={"build_ext": CMakeBuild})
