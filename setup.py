"""Builds the Python package blockfit: the host-free compute library and its
binding (python/), compiled into one extension module (blockfit._host)
with the plug-ins' floating-point flags, so that results have the same bits
as in MATLAB and Octave."""
import glob
import os

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

ROOT = os.path.dirname(os.path.abspath(__file__))


def compute_sources():
    """The compute library's sources: every one the plug-ins of plugins.txt
    link, once each."""
    with open(os.path.join(ROOT, "plugins.txt")) as f:
        files = [path for line in f for path in line.split()[1:] if path.startswith("compute/")]
    return sorted(set(files))


class build_ext_whole(build_ext):
    """Recompiles every source when any file of the project's C++ (or the
    list of plug-ins, or this file) is newer than the built module: setuptools compares each object only with its
    own source, and the kernels live in headers every source includes."""

    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        files = [p for d in ("compute", "mex", "python") for p in glob.glob(os.path.join(ROOT, d, "**", "*.[ch]*"),
                                                                            recursive=True)]
        files += [os.path.join(ROOT, "plugins.txt"), os.path.join(ROOT, "setup.py")]
        if not os.path.exists(target) or os.path.getmtime(target) < max(map(os.path.getmtime, files)):
            self.force = True
        super().build_extension(ext)


module = Pybind11Extension(
    "blockfit._host",
    ["python/binding.cpp", "python/training.cpp"] + compute_sources(),
    include_dirs=[ROOT],
    extra_compile_args=["-O3", "-DNDEBUG", "-ffp-contract=off", "-pthread"],
    extra_link_args=["-pthread"],
    cxx_std=17,
)

setup(
    name="blockfit",
    version="0.1.0",
    description="Linear models over block-sparse features, and a quadratic-cost distance transform",
    package_dir={"": "python"},
    packages=["blockfit"],
    package_data={"blockfit": ["py.typed"]},
    ext_modules=[module],
    cmdclass={"build_ext": build_ext_whole},
    python_requires=">=3.9",
    install_requires=["numpy", "scipy"],
    extras_require={"estimator": ["scikit-learn"], "progress": ["tqdm"], "dask": ["dask", "distributed"]},
)
