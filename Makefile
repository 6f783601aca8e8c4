# The two commands of the README: `make run` and `make test`. Both install what is missing first.
# `make fuzz` and `make tsan` build and run the sanitizer checks, each in its own build folder.
# Warnings are errors here as in CI, so a developer's build is the one CI checks (and its compiler cache entries,
# which key on the flags, serve every build of the checkout; CCACHE_BASEDIR keeps its absolute paths out of them).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
WERROR ?= ON
CMAKE_FLAGS ?=
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20
TSAN_DIR ?= build-tsan
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: deps configure build test run bench fuzz fuzz-build tsan tsan-build clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVO_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD_DIR)

run: build
	@scripts/run-kelvo $(BUILD_DIR)

bench: build
	@scripts/run-bench $(BUILD_DIR)

fuzz-build: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) -t kelvo_fuzzers

fuzz: fuzz-build
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

tsan-build: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) -t kelvo_tsan_tests

tsan: tsan-build
	@scripts/run-tsan $(TSAN_DIR)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(TSAN_DIR)
