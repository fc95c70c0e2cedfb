# Front door. `make demo` builds the plug-ins and runs the demo in Octave;
# `make test` builds everything and runs the C++, Octave and Python tests.
# Both install what is missing first (Debian or Ubuntu, through sudo when
# not root).

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
NATIVE_BUILD ?= build-native
WINDOWS_BUILD ?= build-windows
MINGW ?= x86_64-w64-mingw32
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := score featsum dualfit quadenv blockpack blockunpack compute
SOAK_CALLS ?= 100000
VERSION := $(shell sed -n 's/^Version: //p' package/DESCRIPTION)
DIST := blockfit-$(VERSION)
OCTAVE     ?= octave-cli --no-gui --norc --quiet --no-history
JOBS       ?= 2
# The Python package is installed into a virtual environment that sees
# Debian's NumPy, SciPy, pybind11 and pytest, and the optional scikit-learn,
# tqdm and Dask (no package index here).
VENV       ?= $(BUILD)/venv
PYTHON_PACKAGES := python3-dev python3-venv python3-pip python3-setuptools python3-pybind11 pybind11-dev \
  python3-numpy python3-scipy python3-pytest python3-sklearn python3-tqdm python3-dask python3-distributed

APT_PACKAGES := g++ make cmake octave liboctave-dev libgtest-dev libbenchmark-dev
# Installs the Debian packages not yet there: $(NEED) "why" package...
NEED := sh tests/need.sh

.PHONY: all deps python build mex demo test test-cpp test-octave test-python test-package test-docs sanitize native-check windows-check fuzz soak soak-valgrind bench dist clean

all: build mex

deps:
	@$(NEED) "to build and test blockfit" $(APT_PACKAGES)

# The package built and installed in $(VENV), as `pip install .` would
# elsewhere.
python: deps
	@$(NEED) "for the Python package" $(PYTHON_PACKAGES)
	[ -x $(VENV)/bin/python ] || /usr/bin/python3 -m venv --system-site-packages $(VENV)
	$(VENV)/bin/pip install --quiet --no-build-isolation --no-index .

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

mex: deps
	$(OCTAVE) --eval "addpath('toolbox'); blockfit_compile"

# The figure needs gnuplot (without it the demo runs and says it skipped
# it); with gnuplot, a demo that writes no figure fails.
demo: mex
	@$(NEED) "for the demo's figure" gnuplot-nox fonts-freefont-otf ghostscript
	$(OCTAVE) toolbox/blockfit_demo.m

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure

# The short demo draws its figure (into build/) whenever gnuplot is there.
test-octave: mex
	$(OCTAVE) tests/run_octave_tests.m
	BLOCKFIT_DEMO_SHORT=1 BLOCKFIT_DEMO_PNG=$(CURDIR)/$(BUILD)/demo-short.png $(OCTAVE) toolbox/blockfit_demo.m

# pytest over the installed package; the test against the Octave plug-ins
# needs them built (mex).
test-python: python mex
	$(VENV)/bin/python -m pytest -q python/tests

# Every Octave/MATLAB example of the README and the docs, each in a fresh
# octave-cli.
test-docs: mex python
	sh tests/doc_examples.sh "$(OCTAVE)" "$(VENV)/bin/python" README.md PERFORMANCE.md CONTRIBUTING.md docs/*.md

test: test-cpp test-octave test-python test-package test-docs

# The Octave package: pkg install builds the plug-ins from src/.
dist: $(DIST).tar.gz

PLUGINS := $(shell sed -n 's/^\([a-z]\+\) .*/\1/p' plugins.txt)
PLUGIN_SOURCES := $(shell sed -n 's/^[a-z]\+ //p' plugins.txt)

# The package keeps the layers: src/compute and src/mex, built with -I.
$(DIST).tar.gz: package/* COPYING plugins.txt toolbox/*.m $(PLUGIN_SOURCES) compute/*.h mex/*.h
	rm -rf build-dist && mkdir -p build-dist/$(DIST)/inst build-dist/$(DIST)/src/help \
	  build-dist/$(DIST)/src/compute build-dist/$(DIST)/src/mex
	cp package/DESCRIPTION package/INDEX package/NEWS COPYING build-dist/$(DIST)/
	cp package/Makefile plugins.txt build-dist/$(DIST)/src/
	cp toolbox/blockfit_pack.m toolbox/blockfit_unpack.m toolbox/blockfit_train.m toolbox/blockfit_demo.m \
	   toolbox/blockfit_svm.m toolbox/blockfit_predict.m build-dist/$(DIST)/inst/
	for p in $(PLUGINS); do cp toolbox/$$p.m build-dist/$(DIST)/src/help/; done
	cp $(sort $(filter compute/%,$(PLUGIN_SOURCES))) compute/*.h build-dist/$(DIST)/src/compute/
	cp $(sort $(filter mex/%,$(PLUGIN_SOURCES))) mex/*.h build-dist/$(DIST)/src/mex/
	tar -czf $@ -C build-dist $(DIST)

# The package installed into a scratch prefix, offline, and its tests run;
# the machine's package lists stay as they were.
test-package: deps dist
	sh tests/package_test.sh "$(OCTAVE)" $(DIST).tar.gz

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the tests that run several threads under ThreadSanitizer.
sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBLOCKFIT_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLOCKFIT_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -R 'Thread|Part'

# A build for this processor (-march=native: other instructions, vector
# units) must give the same bits as the portable one.
native-check: build
	cmake -S . -B $(NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release -DBLOCKFIT_NATIVE=ON
	cmake --build $(NATIVE_BUILD) -j $(JOBS)
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure
	@a=$$($(BUILD)/tests/blockfit_digest); b=$$($(NATIVE_BUILD)/tests/blockfit_digest); \
	echo "portable $$a, native $$b"; [ "$$a" = "$$b" ]

# The compute library, the gateways and the digest built for 64-bit Windows
# with Debian's MinGW-w64 cross compiler; the digest, run under Wine, must
# give the Linux build's bits.
windows-check: build
	@command -v $(MINGW)-g++-posix >/dev/null || $(NEED) "for the Windows build" g++-mingw-w64-x86-64-posix
	sh tests/windows_check.sh $(WINDOWS_BUILD) $(MINGW) $(sort $(filter compute/%,$(PLUGIN_SOURCES))) -- \
	  $(sort $(filter mex/%,$(PLUGIN_SOURCES)))
	@$(NEED) "to run the Windows digest" wine64
	@a=$$($(BUILD)/tests/blockfit_digest); \
	b=$$(WINEDEBUG=-all WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine /usr/lib/wine/wine64 \
	  $(WINDOWS_BUILD)/blockfit_digest.exe 2>/dev/null | tr -d '\r'); \
	echo "Linux $$a, Windows under Wine $$b"; [ "$$a" = "$$b" ]

# Each fuzz target for FUZZ_SECONDS (clang, libFuzzer, ASan, UBSan), from the
# seed corpus in tests/fuzz/corpus; what it finds stays in $(FUZZ_BUILD).
fuzz: deps
	@$(NEED) "for the fuzz targets" clang libclang-rt-14-dev
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DBLOCKFIT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# One Octave session making SOAK_CALLS random calls, valid and invalid.
soak: mex
	BLOCKFIT_SOAK_CALLS=$(SOAK_CALLS) $(OCTAVE) tests/soak.m

# A shorter soak under valgrind's memcheck: no invalid access anywhere, and
# no block definitely lost from blockfit's code (Octave's own leaks at exit
# are not ours).
soak-valgrind: mex
	@command -v valgrind >/dev/null || $(NEED) "for the soak under valgrind" valgrind
	sh tests/soak_valgrind.sh "$(OCTAVE)"

# Benchmarks: the C++ one (kernels, whole calls, the peer library for
# dualfit), the Octave one (against the built-ins a user would write), the
# training one and the Python one (against SciPy and the peer's Python
# binding); their tables, with the machine named, become PERFORMANCE.md. The C++
# repetitions of all benchmarks run interleaved in random order, so that a
# busy spell of the machine falls on a figure and its floor alike.
bench: deps mex python
	@$(NEED) "for the benchmarks' peers" liblinear-dev zlib1g-dev python3-liblinear
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	BLOCKFIT_TABLES=$(BUILD)/bench-cpp.md $(BUILD)/bench/blockfit_bench --benchmark_color=false \
	  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
	$(OCTAVE) bench/blockfit_bench.m | tee $(BUILD)/bench-octave.md
	BLOCKFIT_TABLES=$(BUILD)/bench-train.md $(BUILD)/bench/blockfit_train_bench
	$(VENV)/bin/python bench/python_bench.py | tee $(BUILD)/bench-python.md
	$(VENV)/bin/python bench/partitions_bench.py | tee $(BUILD)/bench-partitions.md
	sh bench/performance.sh $(BUILD)/bench-cpp.md $(BUILD)/bench-octave.md $(BUILD)/bench-train.md \
	  $(BUILD)/bench-python.md $(BUILD)/bench-partitions.md > PERFORMANCE.md
	@echo "wrote PERFORMANCE.md"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(NATIVE_BUILD) $(WINDOWS_BUILD) $(FUZZ_BUILD) build-dist build-soak-valgrind*.log $(DIST).tar.gz toolbox/*.mex
