# Halvorn Guide: `make run` starts a development server, `make test` runs every test.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
WINDOWS_DIR ?= build-windows
# One job per CPU this process may use (nproc follows taskset and cpusets), but no more jobs than the
# free memory holds: the largest translation units need about 1.5 GB each to compile.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell cpus=$$(nproc); jobs=$$(awk '/^MemAvailable:/ { print int($$2 / 1500000) }' /proc/meminfo 2>/dev/null); \
	if [ -n "$$jobs" ] && [ "$$jobs" -lt "$$cpus" ]; then cpus=$$(( jobs > 0 ? jobs : 1 )); fi; echo $$cpus)
endif
# Seconds each fuzz target runs in `make fuzz-replay`.
FUZZ_SECONDS ?= 5
CMAKE_FLAGS ?=
BUILD_FLAGS =
ifeq ($(CI),true)
CMAKE_FLAGS += -DHALVORN_WARNINGS_AS_ERRORS=ON
CMAKE_FLAGS_WINDOWS = -DHALVORN_WARNINGS_AS_ERRORS=ON
# Both builds start from scratch: lld links in a fifth of the time, and the sanitizer build (clang)
# precompiles the standard, JSON and gtest headers, a third less compile time for its sources.
CMAKE_FLAGS += -DHALVORN_PCH=ON -DHALVORN_USE_LLD=ON
# CI compiles the benchmarks so they do not rot (and runs none of them). Its build has no debug
# information, which is 40% of the compile time and of no use on a CI machine.
BUILD_FLAGS += -DHALVORN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
# CI builds and runs the unit and HTTP tests once, under the sanitizers; its first build holds the
# program (for the browser tests) and the benchmarks.
BUILD_FLAGS += -DHALVORN_BUILD_TESTS=OFF
UNIT_TEST_DIR = $(SANITIZE_DIR)
UNIT_TEST_BUILD = sanitize-build
UNIT_TEST_ENV = $(SANITIZE_ENV)
else
UNIT_TEST_DIR = $(BUILD_DIR)
UNIT_TEST_BUILD = build
UNIT_TEST_ENV =
endif
# Any sanitizer report fails the test or fuzz run; reports carry a stack with file and line.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps configure build run test unit-test e2e-test sanitize-build test-sanitize fuzz-replay \
	package windows windows-test bench fuzz tidy format format-check clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(BUILD_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/halvorn-guide

test: build $(UNIT_TEST_BUILD)
	@if [ "$(CI)" = "true" ]; then $(MAKE) --no-print-directory format-check; fi
	@cd $(UNIT_TEST_DIR) && $(UNIT_TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900
	@scripts/run-e2e $(BUILD_DIR)/halvorn-guide

unit-test: $(UNIT_TEST_BUILD)
	@if [ "$(CI)" = "true" ]; then $(MAKE) --no-print-directory format-check; fi
	@cd $(UNIT_TEST_DIR) && $(UNIT_TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900

e2e-test: build
	@scripts/run-e2e $(BUILD_DIR)/halvorn-guide

# One clang build with AddressSanitizer and UndefinedBehaviorSanitizer holds the unit and HTTP tests
# and the fuzz targets; -O1 with line tables only keeps it quick to build and the reports readable.
sanitize-build: deps
	@CXX=clang++ cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		"-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" -DHALVORN_SANITIZE=ON -DHALVORN_BUILD_FUZZ=ON \
		$(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)

# The unit and HTTP tests under the sanitizers (the browser tests need no second run).
test-sanitize: sanitize-build
	@cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900

# Every fuzz target replays its seed corpus, then fuzzes for FUZZ_SECONDS.
fuzz-replay: sanitize-build
	@$(SANITIZE_ENV) scripts/replay-fuzz $(SANITIZE_DIR) $(FUZZ_SECONDS)

# The .deb of the packaged build (Release, its own build directory) in dist/.
package: deps
	@cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-package -j $(JOBS) --target halvorn-guide-packaged
	@scripts/build-package build-package/halvorn-guide-packaged dist

# The Windows cross build (mingw-w64): HalvornGuide.exe, its zip and installer in dist/windows; the
# toolchain and the libraries it links are installed and built by scripts/build-windows-deps.
windows:
	@JOBS=$(JOBS) scripts/build-windows $(WINDOWS_DIR) dist/windows $(CMAKE_FLAGS_WINDOWS)

# The Windows test programs and the packaged program under Wine (headless).
windows-test: windows
	@scripts/run-windows-tests $(WINDOWS_DIR) dist/windows

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_BUILD_TESTS=OFF -DHALVORN_BUILD_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run-all build-bench

fuzz: deps
	@CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_BUILD_TESTS=OFF -DHALVORN_BUILD_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@echo "fuzz targets are in build-fuzz/fuzz/ (run e.g. build-fuzz/fuzz/fuzz_m3u -max_total_time=600)"

SOURCES = $(shell find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -not -path '*/node_modules/*')

format:
	@clang-format -i $(SOURCES)

format-check:
	@clang-format --dry-run --Werror $(SOURCES)

# clang-tidy with the checks of .clang-tidy over every source (src, tests, bench, fuzz). Too slow
# for CI (about 30 CPU-minutes, 15 minutes on 2 cores), so run it before sending a change.
tidy: deps
	@CXX=clang++ cmake -S . -B build-tidy -G Ninja -DHALVORN_BUILD_BENCH=ON -DHALVORN_BUILD_FUZZ=ON >/dev/null
	@scripts/run-tidy build-tidy $(JOBS)

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(WINDOWS_DIR) build-bench build-fuzz build-tidy
