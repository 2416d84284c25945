# Front door only: the real work lives in CMake (and in the Python build backend).
BUILD      := build
ASAN_BUILD := build-asan
# The core and its tests built with clang as well, which lays out and moves
# some values differently from g++.
CLANG_BUILD := build-clang
CMAKE_GEN  := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
SHELL      := /bin/bash
.SHELLFLAGS := -o pipefail -c
# $(call quiet_build,DIR,WHAT[,ARGS]): builds DIR (with cmake --build's ARGS),
# printing "== Building WHAT" first when ninja's dry run finds work to do, so
# that a long build says what it is doing as it starts while one already up
# to date stays quiet. ninja's progress lines and CMake's notes on re-running
# are dropped, anything else (errors) is kept. The filter is grep, which
# passes each line on as it comes (awk may read a pipe in blocks).
quiet_build = if cmake --build $(1) $(3) -- -n 2>/dev/null | grep '^\[[0-9]*/[0-9]*\] ' >/dev/null; then \
	echo "== Building $(2)"; fi; \
	cmake --build $(1) $(3) 2>&1 | { grep --line-buffered -v -E \
	'^\[[0-9]+/[0-9]+\] |^ninja: (no work to do|Entering directory)|^-- ' || true; }
# The Python package goes into a venv of Debian's own interpreter, whose
# site packages bring pytest; it is reinstalled only when its sources change.
VENV       := .venv
VENV_PY    := $(VENV)/bin/python
PY_STAMP   := $(VENV)/.quorvel-installed
PY_SOURCES := $(shell find core python -type f -not -path '*/__pycache__/*' 2>/dev/null) \
              pyproject.toml CMakeLists.txt
PIP_OFFLINE := -q --no-index --no-build-isolation --disable-pip-version-check
# The extension built with the sanitizers, tested in place by Debian's python3
# with the sanitizer runtime (and libstdc++, for its exception interceptors)
# preloaded; leaks are not checked, as the interpreter keeps memory at exit.
PY_ASAN_BUILD := build-python-asan
PY_ASAN_ENV := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
               ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
               UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
               PYTHONPATH=$(PY_ASAN_BUILD)/python

# Fuzzing with libFuzzer, which comes with clang: the fuzz build is configured
# with CXX=clang++. Each target runs FUZZ_SECONDS (0: build only) on its
# committed seeds (fuzz/corpus/) and on what earlier runs found (kept in
# $(FUZZ_BUILD)/corpus/); a crash, hang or broken invariant stops the run and
# leaves its input in $(FUZZ_BUILD)/artifacts/<target>/.
FUZZ_BUILD   := build-fuzz
FUZZ_SECONDS := 60
FUZZ_TARGETS := parse frontmatter compile lint
FUZZ_FLAGS   := -rss_limit_mb=2048 -timeout=10 -print_final_stats=1

# Benchmarks: bench/peers.py sets quorvel beside Jinja2 (Debian's python3-jinja2,
# installed when missing), bench/budgets.py times each budget of a compile
# running out, then the core's own benchmarks run; they report figures and
# never fail. PEERS_FLAGS passes options on, e.g. "--runs 9".
BENCHES     := $(patsubst bench/%.cpp,%,$(wildcard bench/*_bench.cpp))
PEERS_FLAGS :=

# Every C++ source takes the style of .clang-format.
FORMAT_FILES = $(shell find core python tests bench fuzz -name '*.cpp' -o -name '*.h')

.PHONY: all deps build build-asan build-clang python python-asan run test fuzz bench format clean

all: build

deps:
	@scripts/setup.sh

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@$(call quiet_build,$(BUILD),the core and its tests)

build-asan: deps
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) \
		-DKYM_SANITIZE=ON -DKYM_BUILD_BENCH=OFF >/dev/null
	@$(call quiet_build,$(ASAN_BUILD),the core and its tests with the sanitizers)

build-clang: deps
	@[ -f $(CLANG_BUILD)/build.ninja ] || CXX=clang++ cmake -S . -B $(CLANG_BUILD) $(CMAKE_GEN) \
		-DKYM_BUILD_BENCH=OFF >/dev/null
	@$(call quiet_build,$(CLANG_BUILD),the core and its tests with clang)

$(VENV_PY):
	@/usr/bin/python3 -m venv --system-site-packages $(VENV)

$(PY_STAMP): $(VENV_PY) $(PY_SOURCES)
	@echo "== Building and installing the Python package"
	@$(VENV_PY) -m pip install $(PIP_OFFLINE) --force-reinstall .
	@touch $@

python: deps $(PY_STAMP)

python-asan: deps
	@[ -f $(PY_ASAN_BUILD)/build.ninja ] || cmake -S . -B $(PY_ASAN_BUILD) $(CMAKE_GEN) \
		-DKYM_SANITIZE=ON -DKYM_BUILD_PYTHON=ON -DKYM_BUILD_TESTS=OFF -DKYM_BUILD_BENCH=OFF \
		-DKYM_PYTHON_INCLUDE_DIR=/usr/include/python3.11 >/dev/null
	@$(call quiet_build,$(PY_ASAN_BUILD),the Python extension with the sanitizers,--target kym_python)

run: build python
	@$(VENV_PY) examples/run.py

test: build build-asan build-clang python python-asan
	@echo "== C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
	@cd $(ASAN_BUILD) && ctest --output-on-failure
	@echo "== C++ tests built with clang"
	@cd $(CLANG_BUILD) && ctest --output-on-failure
	@echo "== C++ tests"
	@cd $(BUILD) && ctest --output-on-failure
	@echo "== Python tests with AddressSanitizer and UndefinedBehaviorSanitizer"
	@$(PY_ASAN_ENV) /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
	@echo "== Python tests"
	@$(VENV_PY) -m pytest -q -p no:cacheprovider tests/python

fuzz: deps
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) \
		-DKYM_BUILD_FUZZ=ON -DKYM_BUILD_TESTS=OFF -DKYM_BUILD_BENCH=OFF >/dev/null
	@$(call quiet_build,$(FUZZ_BUILD),the fuzz targets)
	@[ "$(FUZZ_SECONDS)" = 0 ] || for target in $(FUZZ_TARGETS); do \
		dict=fuzz/dict/template.dict; [ $$target != frontmatter ] || dict=fuzz/dict/yaml.dict; \
		log=$(FUZZ_BUILD)/logs/$$target.log; \
		mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/artifacts/$$target $(FUZZ_BUILD)/logs; \
		$(FUZZ_BUILD)/fuzz/$${target}_fuzzer $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
			-dict=$$dict -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$target/ \
			$(FUZZ_BUILD)/corpus/$$target fuzz/corpus/$$target >$$log 2>&1 \
		|| { tail -n 40 $$log; echo "fuzz $$target: FAILED, see $$log"; exit 1; }; \
		awk -v t=$$target '/^#[0-9]+.*cov:/ { for (i = 1; i < NF; i++) if ($$i == "cov:" || $$i == "ft:" || $$i == "corp:") s[$$i] = $$(i + 1) } \
			/stat::average_exec_per_sec/ { e = $$2 } \
			END { printf "fuzz %s: %s exec/s, cov %s, ft %s, corpus %s\n", t, e, s["cov:"], s["ft:"], s["corp:"] }' $$log; \
	done

bench: deps python
	@scripts/setup.sh python3-jinja2
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@$(call quiet_build,$(BUILD),the benchmarks,--target $(BENCHES))
	@$(VENV_PY) bench/peers.py $(PEERS_FLAGS)
	@echo "== budgets"
	@$(VENV_PY) bench/budgets.py
	@for bench in $(BENCHES); do echo "== $$bench"; \
		$(BUILD)/bench/$$bench || echo "$$bench: exited with status $$?"; done

format:
	@scripts/setup.sh clang-format
	@clang-format -i $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) build-python $(PY_ASAN_BUILD) $(FUZZ_BUILD) $(VENV)
