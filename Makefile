# Thin wrapper around CMake; build output stays under build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
BENCH_BUILD ?= build-release
BENCH_ARGS ?=
BENCH_DELTA_ARGS ?=

.PHONY: all bootstrap configure build test demo bench-build bench bench-delta asan clean

all: build

bootstrap:
	@scripts/bootstrap

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: bootstrap build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: bootstrap build
	@scripts/demo $(BUILD)

# Not part of test: timings belong here, never in the tests.
bench-build: bootstrap
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DFRESHEN_TESTS=OFF -DFRESHEN_GUI=OFF -DFRESHEN_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	@python3 -B bench/run.py $(BENCH_BUILD) $(BENCH_ARGS)

# Real releases of real programs, fetched from Debian's archive into
# ~/.cache/freshen-bench (docs/benchmarks.md): 40 minutes the first time, one after.
bench-delta: bench-build
	@scripts/bench-bootstrap
	@python3 -B bench/delta.py $(BENCH_BUILD) $(BENCH_DELTA_ARGS)

asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS=-DFRESHEN_SANITIZE=ON

clean:
	rm -rf build build-asan build-release
