# Front door. `make demo` builds the plug-ins and runs the demo in Octave;
# `make test` builds everything and runs the C++ and Octave tests. Both
# install what is missing first (Debian or Ubuntu, through sudo when not root).

BUILD      ?= build
ASAN_BUILD ?= build-asan
NATIVE_BUILD ?= build-native
OCTAVE     ?= octave-cli --no-gui --norc --quiet
JOBS       ?= 2

APT_PACKAGES := g++ make cmake octave liboctave-dev libgtest-dev libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build mex demo test test-cpp test-octave sanitize native-check bench clean

all: build mex

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

mex: deps
	$(OCTAVE) --eval "addpath('toolbox'); blockfit_compile"

# The figure needs gnuplot (without it the demo runs and says it skipped it).
demo: mex
	@dpkg -s gnuplot-nox fonts-freefont-otf >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends gnuplot-nox fonts-freefont-otf; }
	$(OCTAVE) toolbox/blockfit_demo.m

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure

test-octave: mex
	$(OCTAVE) tests/run_octave_tests.m
	BLOCKFIT_DEMO_SHORT=1 $(OCTAVE) toolbox/blockfit_demo.m

test: test-cpp test-octave

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBLOCKFIT_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure

# A build for this processor (-march=native: other instructions, vector
# units) must give the same bits as the portable one.
native-check: build
	cmake -S . -B $(NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release -DBLOCKFIT_NATIVE=ON
	cmake --build $(NATIVE_BUILD) -j $(JOBS)
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure
	@a=$$($(BUILD)/tests/blockfit_digest); b=$$($(NATIVE_BUILD)/tests/blockfit_digest); \
	echo "portable $$a, native $$b"; [ "$$a" = "$$b" ]

# Benchmarks: the C++ one (kernels, whole calls, the peer library for
# dualfit) and the Octave one (against the built-ins a user would write).
bench: deps mex
	@dpkg -s liblinear-dev >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends liblinear-dev; }
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/blockfit_bench --benchmark_color=false
	$(OCTAVE) bench/blockfit_bench.m

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(NATIVE_BUILD) toolbox/*.mex
