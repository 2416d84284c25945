# Front door only: the real work lives in CMake (and in the Python build backend).
BUILD      := build
ASAN_BUILD := build-asan
CMAKE_GEN  := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
SHELL      := /bin/bash
.SHELLFLAGS := -o pipefail -c
QUIET_NINJA := grep -v '^ninja: no work to do\.$$' || true

.PHONY: all deps build build-asan run test clean

all: build

deps:
	@scripts/setup.sh

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@cmake --build $(BUILD) -- --quiet | { $(QUIET_NINJA); }

build-asan: deps
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) \
		-DKYM_SANITIZE=ON -DKYM_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -- --quiet | { $(QUIET_NINJA); }

run: build
	@echo "quorvel core built in $(BUILD)/"

test: build build-asan
	@echo "== C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
	@cd $(ASAN_BUILD) && ctest --output-on-failure
	@echo "== C++ tests"
	@cd $(BUILD) && ctest --output-on-failure

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
