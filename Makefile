# Halvorn Guide: `make run` starts a development server, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DHALVORN_WARNINGS_AS_ERRORS=ON
endif

.PHONY: all deps configure build run test unit-test e2e-test bench fuzz format format-check clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/halvorn-guide

test: build
	@if [ "$(CI)" = "true" ]; then $(MAKE) --no-print-directory format-check; fi
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900
	@scripts/run-e2e $(BUILD_DIR)/halvorn-guide

unit-test: build
	@if [ "$(CI)" = "true" ]; then $(MAKE) --no-print-directory format-check; fi
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

e2e-test: build
	@scripts/run-e2e $(BUILD_DIR)/halvorn-guide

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

clean:
	@rm -rf $(BUILD_DIR) build-bench build-fuzz
