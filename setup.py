"""Builds the Python package blockfit: the host-free compute library and the
gateways of plugins.txt, compiled into one extension module (blockfit._host)
with the plug-ins' floating-point flags, so that results have the same bits
as in MATLAB and Octave."""
import glob
import os

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

ROOT = os.path.dirname(os.path.abspath(__file__))
GENERATED = os.path.join("build", "python-gateways")


def plugins():
    """(name, sources) for each line of plugins.txt."""
    with open(os.path.join(ROOT, "plugins.txt")) as f:
        return [(words[0], words[1:]) for words in (line.split() for line in f) if words]


def gateway_sources():
    """One source per gateway, renaming its entry point so that all of them
    live in one module, and the table host.cpp reads them from."""
    os.makedirs(os.path.join(ROOT, GENERATED), exist_ok=True)
    names, sources, compute = [], [], []
    for name, files in plugins():
        names.append(name)
        path = os.path.join(GENERATED, name + ".cpp")
        gateway = [f for f in files if f.startswith('mex/')][0]
        text = (f"#define mexFunction blockfit_gateway_{name}\n"
                f"#include \"{gateway}\"\n")
        write_if_changed(os.path.join(ROOT, path), text)
        sources.append(path)
        # the library code the gateways share: once each in the module
        compute += [f for f in files if f != gateway and f not in compute]
    table = ["typedef void (*gateway_fn)(int, mxArray **, int, const mxArray **);",
             "struct gateway_entry { const char *name; gateway_fn fn; };"]
    table += [f"extern \"C\" void blockfit_gateway_{n}(int, mxArray **, int, const mxArray **);" for n in names]
    table.append("static const gateway_entry gateways[] = {"
                 + ", ".join(f"{{\"{n}\", blockfit_gateway_{n}}}" for n in names) + "};")
    write_if_changed(os.path.join(ROOT, GENERATED, "gateways.h"), "\n".join(table) + "\n")
    return sources + compute


def write_if_changed(path, text):
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, "w") as f:
        f.write(text)


class build_ext_whole(build_ext):
    """Recompiles every source when any file of the project's C++ (or the
    list of plug-ins, or this file) is newer than the built module: setuptools compares each object only with its
    own source, and the gateways and kernels live in the files that the
    generated sources include."""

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
    ["python/host.cpp", "python/binding.cpp", "mex/own/array.cpp"] + gateway_sources(),
    include_dirs=[ROOT, os.path.join(ROOT, "mex", "own"), os.path.join(ROOT, GENERATED)],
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
