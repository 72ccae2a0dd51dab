# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Cache hits across clones in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G

.PHONY: all setup speech build run test asan tsan clean

all: build

setup:
	@scripts/setup

# The speech engines' files (never fails; see build/speech/FAILED).
speech: setup
	@scripts/fetch-speech $(BUILD)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup speech $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory
	@scripts/install-agents $(BUILD)

# The build's own lines go to a log, so what `make run` shows is the daemon's.
run: setup speech $(BUILD)/CMakeCache.txt
	@echo "run: building (output in $(BUILD)/build.log)"
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory > $(BUILD)/build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/build.log; echo "run: the build failed (whole output in $(BUILD)/build.log)"; exit 1; }
	@scripts/install-agents $(BUILD)
	@scripts/run

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS) --timeout 900

# Only the binaries labelled "tsan" and the programs they start are built; the
# suppressions are built into every program of the tree (CMakeLists.txt).
tsan: setup
	@scripts/fetch-speech build-tsan
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DCMAKE_EXE_LINKER_FLAGS=-Wl,--strip-debug
	cmake --build build-tsan -j $(JOBS) --target qv_tsan_tests
	cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 900 -L tsan

clean:
	rm -rf $(BUILD) build-asan build-tsan
