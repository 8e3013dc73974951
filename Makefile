# Thin front over CMake. `make test` is what CI runs; it leaves out the tests labelled `slow`.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
# `make fuzz` runs each fuzz program this long (seconds); FUZZ_TARGETS picks some by name.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all build deps test install package demo bench fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow

# A stripped Release binary, the example configuration, the unit and the manual page under
# PREFIX (DESTDIR is honoured). The unit's ExecStart names PREFIX/bin/kestrune.
install: deps
	cmake -S . -B $(BUILD)-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF \
	      -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)
	cmake --build $(BUILD)-release -j $(JOBS) --target kestrune
	cmake --install $(BUILD)-release --strip

# The same as a Debian package under /usr, in $(BUILD)-package/. Every time stamp in the package
# is the last commit's, so two builds of one commit give the same .deb.
package: export SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
package: deps
	cmake -S . -B $(BUILD)-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF \
	      -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_ARGS)
	cmake --build $(BUILD)-package -j $(JOBS)
	cd $(BUILD)-package && cpack -G DEB

# Only the program and the simulated console: the test suite is not needed to watch events arrive.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kestrune console-sim
	scripts/demo $(BUILD)

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BENCH=ON -DKESTRUNE_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	scripts/bench $(BUILD)-bench
	bench/e2e-throughput $(BUILD)-bench 100000

fuzz:
	KESTRUNE_FUZZ_DEPS=1 scripts/install-deps
	CXX=clang++-16 cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	scripts/fuzz $(BUILD)-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan $(BUILD)-release $(BUILD)-package
