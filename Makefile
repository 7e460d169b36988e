# Thin wrapper around CMake; build output stays under build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
BENCH_BUILD ?= build-release
BENCH_ARGS ?=
# The build users get, headless client included; -DFRESHEN_GUI=OFF measures the engine alone.
BENCH_CMAKE_FLAGS ?=
WINDOWS_BUILD ?= build-windows
# auto: make test installs the mingw toolchain and Wine, builds the Windows libraries and runs the
# Windows tests, and skips them with the reason when that set-up fails; 1: a failed set-up fails
# make test (CI); 0: they are left out.
WINDOWS_TESTS ?= auto

BENCH_DELTA_ARGS ?=

.PHONY: all bootstrap configure build test demo package bench-build bench bench-delta asan clean windows windows-test

all: build

bootstrap:
	@scripts/bootstrap

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: bootstrap build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
ifeq ($(WINDOWS_TESTS),0)
	@echo "make test: Windows tests left out (WINDOWS_TESTS=0)"
else ifeq ($(WINDOWS_TESTS),1)
	@$(MAKE) --no-print-directory windows-test
else
	@if scripts/windows-deps >/dev/null 2>$(BUILD)/windows-deps.log; then \
	  $(MAKE) --no-print-directory windows-test; \
	else \
	  tail -n 3 $(BUILD)/windows-deps.log; \
	  echo "make test: Windows tests skipped: the toolchain, Wine or the Windows libraries could not be set up" \
	       "(scripts/windows-deps, log in $(BUILD)/windows-deps.log)"; \
	fi
endif

demo: bootstrap build
	@scripts/demo $(BUILD)

# Debian packages of freshen itself, into $(BUILD)/packages/ (docs/deploying.md).
package: bootstrap build
	@cd $(BUILD) && cpack -G DEB -B packages >/dev/null && ls -1 packages/*.deb

# Not part of test: timings belong here, never in the tests.
bench-build: bootstrap
	@scripts/bench-bootstrap
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DFRESHEN_TESTS=OFF -DFRESHEN_BENCH=ON $(BENCH_CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	@python3 -B bench/run.py $(BENCH_BUILD) $(BENCH_ARGS)

# Cross-build for Windows (docs/windows.md): toolchain and libraries first, then build-windows/.
windows:
	@deps=$$(scripts/windows-deps) || { \
	  echo "make windows: no Windows toolchain and libraries: scripts/windows-deps failed (above)." \
	       "make test WINDOWS_TESTS=0 leaves the Windows tests out." >&2; \
	  exit 1; }; \
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRESHEN_WINDOWS_DEPS="$$deps" \
	  -DFRESHEN_LINUX_PUBLISH=$(CURDIR)/$(BUILD)/freshen-publish \
	  -DFRESHEN_LINUX_TEST_SERVER=$(CURDIR)/$(BUILD)/tests/test_server_daemon $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows tests run under Wine; the end-to-end table publishes its releases with the Linux
# freshen-publish, the test suites' loopback server is the Linux test_server_daemon, and the Linux
# freshen installs what freshen-publish.exe published.
windows-test: windows configure
	@cmake --build $(BUILD) -j $(JOBS) --target freshen-publish freshen test_server_daemon
	@cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS)

# Real releases of real programs, fetched from Debian's archive into
# ~/.cache/freshen-bench (docs/benchmarks.md): 40 minutes the first time, one after.
bench-delta: bench-build
	@python3 -B bench/delta.py $(BENCH_BUILD) $(BENCH_DELTA_ARGS)

asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS=-DFRESHEN_SANITIZE=ON WINDOWS_TESTS=0

clean:
	rm -rf build build-asan build-release $(WINDOWS_BUILD)
