# Logger: make run | make test | make bench | make screenshot | make asan | make tsan | make soak
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# make soak: how long, and how many conversions per second (paced).
SOAK_SECONDS ?= 600
SOAK_RATE    ?= 2000000

.PHONY: all deps configure build run test bench screenshot asan tsan soak clean

all: build

deps:
	@./scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/Logger

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 2

bench: build
	$(BUILD)/bin/logger_bench

screenshot: build
	./scripts/screenshot $(BUILD)/bin/Logger docs/window.png

asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DLOGGER_ASAN=ON -DLOGGER_BENCH=OFF"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DLOGGER_TSAN=ON -DLOGGER_BENCH=OFF"

# A long Raw run through run control with every word of the log checked
# (ctest runs a short one as the test "soak").
soak: build
	$(BUILD)/bin/logger_soak --seconds $(SOAK_SECONDS) --rate $(SOAK_RATE) --dir $(BUILD)/testrun

clean:
	rm -rf build build-asan build-tsan
