# Logger: make run | make test | make bench | make bench-pipeline | make screenshot | make asan | make tsan
#         make fuzz | make soak | make windows | make windows-test | make windows-package (scripts/windows)
#         make package | make package-test (the Debian package)
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# make soak: how long, and how many conversions per second (paced).
SOAK_SECONDS ?= 600
SOAK_RATE    ?= 2000000

.PHONY: all deps configure build run test bench bench-pipeline screenshot asan tsan fuzz soak clean windows-deps windows windows-test

all: build

deps:
	@./scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The program starts in logs/ of the checkout (ignored by git): its logs and
# their records land there.
run: build
	mkdir -p logs
	cd logs && $(abspath $(BUILD))/bin/Logger

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 2

bench: build
	$(BUILD)/bin/logger_bench
	$(MAKE) bench-pipeline

# The whole pipeline through the real window (Qt's offscreen platform unless
# QT_QPA_PLATFORM says otherwise), per format, on the disk and in /dev/shm,
# beside the renderer alone and a plain write(); see bench/README.md.
PIPELINE_ARGS ?=
bench-pipeline: build
	QT_QPA_PLATFORM=$${QT_QPA_PLATFORM:-offscreen} $(BUILD)/bin/logger_pipeline --disk $(BUILD)/benchrun $(PIPELINE_ARGS)

# The window after a short run of the designed defaults, and logview on
# that run's log.
screenshot: build
	./scripts/screenshot $(BUILD)/bin/Logger $(BUILD)/bin/logview docs/window.png docs/logview.png

asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DLOGGER_ASAN=ON -DLOGGER_BENCH=OFF"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DLOGGER_TSAN=ON -DLOGGER_BENCH=OFF"

# The libFuzzer targets (fuzz/), built with clang in their own folder and run
# FUZZ_SECONDS each from a copy of their seeds; fails on any finding.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# A long Raw run through run control with every word of the log checked
# (ctest runs a short one as the test "soak").
soak: build
	$(BUILD)/bin/logger_soak --seconds $(SOAK_SECONDS) --rate $(SOAK_RATE) --dir $(BUILD)/testrun


windows-deps:
	@./scripts/install-deps --windows

# Both Windows targets: build-win64/bin and build-win32/bin.
windows: windows-deps
	JOBS=$(JOBS) ./scripts/windows build

# Their tests under Wine and the checks against the Linux build.
windows-test: windows
	JOBS=$(JOBS) ./scripts/windows test

# The release zips: build-win64/Logger-<version>-win64.zip and
# build-win32/Logger-<version>-win32.zip (windows/README.md says what they
# hold).
.PHONY: windows-package
windows-package: windows-deps
	JOBS=$(JOBS) ./scripts/windows package

# Logger.exe of both Windows builds under Wine on a private Xvfb screen,
# captured as docs/window-win64.png and docs/window-win32.png.
.PHONY: screenshot-windows
screenshot-windows: windows
	./scripts/screenshot-windows build-win64 docs/window-win64.png
	./scripts/screenshot-windows build-win32 docs/window-win32.png

# The Debian package, $(BUILD)/logger_<version>_amd64.deb (CPack, from the
# install rules in packaging/), and its test as root: lintian, installed
# with apt-get, the programs run from /usr/bin, purged, nothing left.
.PHONY: package package-test
package: build
	cmake --build $(BUILD) --target package

package-test: package
	./scripts/package-test $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-win64 build-win32 $(FUZZ_BUILD)
