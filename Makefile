# The two commands a newcomer needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: setup build run test bench fuzz fuzz-build soak chaos package clean

setup:
	@scripts/setup

build/release/build.ninja: | setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release

build/test/build.ninja: | setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON \
		-DVELMORA_WERROR=ON

build: build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target velmora

run: build
	build/release/velmora $(ARGS)

# The Debian package (binary, systemd unit, options file, README) in build/release.
package: build
	cd build/release && cpack

test: build/test/build.ninja fuzz-build
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)
	fuzz/run.py --seconds $(FUZZ_TEST_SECONDS)

# Micro-benchmarks, then every load scenario against Velmora and the two Node.js peers
# (BENCH_ARGS="--rounds 1" and the like go to bench/run).
bench: build/release/build.ninja
	@scripts/setup bench
	cmake --build build/release -j $(JOBS) --target velmora velmora-loadgen micro_bench
	build/release/bench/micro_bench
	bench/run $(BENCH_ARGS)

# Fuzzing: a clang build of its own (fuzz/CMakeLists.txt). `make fuzz` runs each target for
# FUZZ_SECONDS and records the figures; `make test` runs each briefly.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 10

build/fuzz/build.ninja: | setup
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++

fuzz-build: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.py --seconds $(FUZZ_SECONDS) --results fuzz/RESULTS.md

# The sanitizer build of the server against a mixed crowd of clients for SOAK_SECONDS.
SOAK_SECONDS ?= 300

soak: build/test/build.ninja
	cmake --build build/test -j $(JOBS) --target velmora
	fuzz/soak.py --binary build/test/velmora --seconds $(SOAK_SECONDS) --results fuzz/RESULTS.md

# Three instances on one redis-server under a random schedule of faults for CHAOS_SECONDS,
# then a check of every answer, update and stored state (CHAOS_ARGS="--seed N" replays one).
CHAOS_SECONDS ?= 120
CHAOS_ARGS ?=

chaos: build/test/build.ninja
	cmake --build build/test -j $(JOBS) --target velmora
	/usr/bin/python3 tests/chaos/chaos.py --binary build/test/velmora --seconds $(CHAOS_SECONDS) $(CHAOS_ARGS)

clean:
	rm -rf build
