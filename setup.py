"""Builds the extension lumivert._lumivert for pip and for wheels.

By default against the library of this source tree: CMake builds its static archive in the
build folder, and the extension carries it. With LUMIVERT_LIBRARY=installed, against the
installed library that pkg-config finds (its shared library, linked as the .pc says).
"""

import os
import re
import shlex
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

TOP = Path(__file__).resolve().parent


def project_version():
    text = (TOP / "CMakeLists.txt").read_text()
    return re.search(r"project\(lumivert VERSION ([0-9.]+)", text).group(1)


def pkg_config(*arguments):
    output = subprocess.run(
        ["pkg-config", *arguments, "lumivert"], check=True, capture_output=True, text=True
    ).stdout
    return shlex.split(output)


class build_with_library(build_ext):
    """Gives the extension the library's flags before it is compiled."""

    def build_extension(self, extension):
        # Always relinked: setuptools would keep an extension built against the other library, or
        # an older archive, since the module's one source file did not change.
        self.force = True
        if os.environ.get("LUMIVERT_LIBRARY") == "installed":
            extension.extra_compile_args += pkg_config("--cflags")
            extension.extra_link_args += pkg_config("--libs")
        else:
            folder = Path(self.build_temp).resolve() / "cmake"
            subprocess.run(
                [
                    "cmake",
                    "-S",
                    str(TOP),
                    "-B",
                    str(folder),
                    "-DCMAKE_BUILD_TYPE=Release",
                    "-DLUMIVERT_TESTS=OFF",
                    "-DLUMIVERT_PYTHON=OFF",
                ],
                check=True,
            )
            jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 6)))
            subprocess.run(
                ["cmake", "--build", str(folder), "--target", "lumivert_core", "-j", jobs],
                check=True,
            )
            extension.include_dirs.append(str(TOP / "src" / "lib"))
            extension.extra_objects.append(str(folder / "liblumivert.a"))
            # What the archive needs, as lumivert.pc's private part says.
            extension.extra_link_args += ["-lpng16", "-lz", "-ldeflate", "-lstdc++", "-lm", "-lpthread"]
        super().build_extension(extension)


setup(
    version=project_version(),
    # Beside CMake's own build folders, not inside them.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
    package_dir={"": "python"},
    packages=["lumivert"],
    package_data={"lumivert": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("lumivert._lumivert", ["python/lumivert_module.c"])],
    cmdclass={"build_ext": build_with_library},
)
