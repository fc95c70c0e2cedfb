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
# Debian's NumPy, SciPy, pybind11 and pytest (no package index here).
VENV       ?= $(BUILD)/venv
PYTHON_PACKAGES := python3-dev python3-venv python3-pip python3-setuptools python3-pybind11 pybind11-dev \
  python3-numpy python3-scipy python3-pytest

APT_PACKAGES := g++ make cmake octave liboctave-dev libgtest-dev libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps python build mex demo test test-cpp test-octave test-python test-package test-docs sanitize native-check windows-check fuzz soak soak-valgrind bench dist clean

all: build mex

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing with apt-get, to build and test blockfit:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The package built and installed in $(VENV), as `pip install .` would
# elsewhere.
python: deps
	@missing=""; \
	for p in $(PYTHON_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing with apt-get, for the Python package:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	[ -x $(VENV)/bin/python ] || /usr/bin/python3 -m venv --system-site-packages $(VENV)
	$(VENV)/bin/pip install --quiet --no-build-isolation --no-index .

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

mex: deps
	$(OCTAVE) --eval "addpath('toolbox'); blockfit_compile"

# The figure needs gnuplot (without it the demo runs and says it skipped it).
demo: mex
	@dpkg -s gnuplot-nox fonts-freefont-otf ghostscript >/dev/null 2>&1 || { \
	  echo "installing with apt-get, for the demo's figure: gnuplot-nox fonts-freefont-otf ghostscript"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends gnuplot-nox fonts-freefont-otf ghostscript; }
	$(OCTAVE) toolbox/blockfit_demo.m

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure

test-octave: mex
	$(OCTAVE) tests/run_octave_tests.m
	BLOCKFIT_DEMO_SHORT=1 $(OCTAVE) toolbox/blockfit_demo.m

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
	   build-dist/$(DIST)/inst/
	for p in $(PLUGINS); do cp toolbox/$$p.m build-dist/$(DIST)/src/help/; done
	cp $(sort $(filter compute/%,$(PLUGIN_SOURCES))) compute/*.h build-dist/$(DIST)/src/compute/
	cp $(sort $(filter mex/%,$(PLUGIN_SOURCES))) mex/*.h build-dist/$(DIST)/src/mex/
	tar -czf $@ -C build-dist $(DIST)

# Install the package into a scratch prefix, offline, and run its tests.
# Both package lists point into the scratch folder too (as root, pkg install
# would otherwise write the machine's global list); the machine's lists
# must be byte for byte as they were afterwards.
test-package: deps dist
	rm -rf build-dist/prefix && mkdir -p build-dist/prefix
	@# Octave 7.3 ends a session that ran pkg with a spurious "error:
	@# ignoring const execution_exception" line on stderr: each call's
	@# stderr is kept apart and shown without that line.
	@lists=$$($(OCTAVE) --eval 'disp (pkg ("global_list")); disp (pkg ("local_list"))' 2>build-dist/lists.err); \
	grep -v 'ignoring const execution_exception' build-dist/lists.err >&2; \
	if [ -z "$$lists" ]; then echo "no package lists"; exit 1; fi; \
	before=$$(for f in $$lists; do [ -f $$f ] && md5sum $$f; done); \
	cd build-dist && $(OCTAVE) --eval "pkg prefix $$PWD/prefix $$PWD/prefix; pkg local_list $$PWD/prefix/list; \
	  pkg global_list $$PWD/prefix/global_list; \
	  pkg install ../$(DIST).tar.gz; pkg load blockfit; pkg describe blockfit; news blockfit; \
	  out = evalc ('pkg test blockfit'); disp (out); \
	  if isempty (regexp (out, 'FAIL\s+0', 'once')) || isempty (regexp (out, 'PASS\s+[1-9]', 'once')), exit (1); end" \
	  2>install.err; status=$$?; grep -v 'ignoring const execution_exception' install.err >&2; \
	[ $$status -eq 0 ] || exit 1; \
	after=$$(for f in $$lists; do [ -f $$f ] && md5sum $$f; done); \
	if [ "$$before" != "$$after" ]; then echo "the machine's package lists changed"; exit 1; fi; \
	echo "package lists of the machine untouched"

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

# The compute library and the gateways built for 64-bit Windows with
# Debian's MinGW-w64 cross compiler (posix threads, for std::thread), and
# the digest program linked against them: what the docs say of Windows
# rests on this build. The gateways compile against the stand-in mex.h;
# nothing here runs the Windows binaries.
windows-check:
	@command -v $(MINGW)-g++-posix >/dev/null || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64-posix; }
	rm -rf $(WINDOWS_BUILD) && mkdir -p $(WINDOWS_BUILD)/mex
	for src in $(sort $(filter compute/%,$(PLUGIN_SOURCES))); do \
	  $(MINGW)-g++-posix -std=c++17 -O2 -ffp-contract=off -Wall -Wextra -Werror -I. \
	    -c $$src -o $(WINDOWS_BUILD)/$$(basename $$src .cpp).o || exit 1; done
	$(MINGW)-ar rcs $(WINDOWS_BUILD)/libblockfit_compute.a $(WINDOWS_BUILD)/*.o
	for src in $(sort $(filter mex/%,$(PLUGIN_SOURCES))); do \
	  $(MINGW)-g++-posix -std=c++17 -O2 -ffp-contract=off -Wall -Wextra -Werror -I. -Imex/own \
	    -c $$src -o $(WINDOWS_BUILD)/mex/$$(basename $$src .cpp).o || exit 1; done
	$(MINGW)-g++-posix -std=c++17 -O2 -ffp-contract=off -I. tests/digest.cpp $(WINDOWS_BUILD)/libblockfit_compute.a \
	  -static -o $(WINDOWS_BUILD)/blockfit_digest.exe
	@echo "windows-check: compute library, gateways and digest built with $(MINGW)-g++-posix"

# Each fuzz target for FUZZ_SECONDS (clang, libFuzzer, ASan, UBSan), from the
# seed corpus in tests/fuzz/corpus; what it finds stays in $(FUZZ_BUILD).
fuzz: deps
	@dpkg -s clang libclang-rt-14-dev >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DBLOCKFIT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings; \
	  if $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t \
	       -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	       > $(FUZZ_BUILD)/fuzz_$$t.log 2>&1; then \
	    echo "fuzz_$$t: $$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ_BUILD)/fuzz_$$t.log) runs, no finding"; \
	  else tail -40 $(FUZZ_BUILD)/fuzz_$$t.log; echo "fuzz_$$t: FINDING (input in $(FUZZ_BUILD)/findings)"; exit 1; fi; \
	done

# One Octave session making SOAK_CALLS random calls, valid and invalid.
soak: mex
	BLOCKFIT_SOAK_CALLS=$(SOAK_CALLS) $(OCTAVE) tests/soak.m

# A shorter soak under valgrind's memcheck: no invalid access anywhere, and
# no block definitely lost from blockfit's code (Octave's own leaks at exit
# are not ours).
soak-valgrind: mex
	@command -v valgrind >/dev/null || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends valgrind; }
	@# On some processors valgrind cannot start Octave at all: a system
	@# library (libhwy) runs an instruction valgrind does not know while it
	@# loads, before any plug-in is touched. Then there is nothing to check,
	@# and the target says so.
	@rm -f build-soak-valgrind.log build-soak-valgrind-probe.log; \
	valgrind -q --log-file=build-soak-valgrind-probe.log $(OCTAVE) --eval 'exit (0)' >/dev/null 2>&1; \
	if grep -q "Illegal opcode" build-soak-valgrind-probe.log; then \
	  grep -m1 -A2 "Illegal opcode" build-soak-valgrind-probe.log; \
	  echo "valgrind: SKIPPED, it cannot run Octave itself on this processor (above)"; exit 0; fi; \
	echo "BLOCKFIT_SOAK_CALLS=2000 valgrind --tool=memcheck $(OCTAVE) tests/soak.m"; \
	BLOCKFIT_SOAK_CALLS=2000 valgrind --tool=memcheck --leak-check=full --log-file=build-soak-valgrind.log \
	  $(OCTAVE) tests/soak.m || exit 1; \
	grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:" build-soak-valgrind.log; \
	if grep -E "Invalid (read|write)|uninitialised|Mismatched free" build-soak-valgrind.log; then exit 1; fi; \
	if awk '/definitely lost in loss record/{p=1} p{print} /^==[0-9]+== $$/{p=0}' build-soak-valgrind.log | \
	  grep -E "[.]mex|mexFunction|block_|lower_envelope|group_examples|descent_pass|distance_transform"; then exit 1; fi; \
	echo "valgrind: no invalid access, nothing definitely lost from blockfit"

# Benchmarks: the C++ one (kernels, whole calls, the peer library for
# dualfit), the Octave one (against the built-ins a user would write), the
# training one and the Python one (against SciPy and the peer's Python
# binding); their tables, with the machine named, become PERFORMANCE.md. The C++
# repetitions of all benchmarks run interleaved in random order, so that a
# busy spell of the machine falls on a figure and its floor alike.
bench: deps mex python
	@dpkg -s liblinear-dev zlib1g-dev python3-liblinear >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends liblinear-dev zlib1g-dev \
	  python3-liblinear; }
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	BLOCKFIT_TABLES=$(BUILD)/bench-cpp.md $(BUILD)/bench/blockfit_bench --benchmark_color=false \
	  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
	$(OCTAVE) bench/blockfit_bench.m | tee $(BUILD)/bench-octave.md
	BLOCKFIT_TABLES=$(BUILD)/bench-train.md $(BUILD)/bench/blockfit_train_bench
	$(VENV)/bin/python bench/python_bench.py | tee $(BUILD)/bench-python.md
	sh bench/performance.sh $(BUILD)/bench-cpp.md $(BUILD)/bench-octave.md $(BUILD)/bench-train.md \
	  $(BUILD)/bench-python.md > PERFORMANCE.md
	@echo "wrote PERFORMANCE.md"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(NATIVE_BUILD) $(WINDOWS_BUILD) $(FUZZ_BUILD) build-dist build-soak-valgrind*.log $(DIST).tar.gz toolbox/*.mex
