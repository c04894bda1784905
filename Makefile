# The two commands a newcomer needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: setup build run test bench clean

setup:
	@scripts/setup

build/release/build.ninja: | setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release

build/test/build.ninja: | setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON

build: build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target velmora

run: build
	build/release/velmora $(ARGS)

test: build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

# Micro-benchmarks, then every load scenario against Velmora and the two Node.js peers
# (BENCH_ARGS="--rounds 1" and the like go to bench/run).
bench: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target velmora velmora-loadgen micro_bench
	build/release/bench/micro_bench
	bench/run $(BENCH_ARGS)

clean:
	rm -rf build
