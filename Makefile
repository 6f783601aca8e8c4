# The two commands of the README: `make run` and `make test`. Both install what is missing first.
# `make fuzz` and `make tsan` build and run the sanitizer checks, each in its own build folder.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20
TSAN_DIR ?= build-tsan

.PHONY: deps configure build test run bench fuzz tsan clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD_DIR)

run: build
	@scripts/run-kelvo $(BUILD_DIR)

bench: build
	@scripts/run-bench $(BUILD_DIR)

fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) -t kelvo_fuzzers
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) -t kelvo_tsan_tests
	@scripts/run-tsan $(TSAN_DIR)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(TSAN_DIR)
