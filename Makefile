# Front end over CMake. `make` builds into build/, `make test` runs every test.
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ifneq ($(PECP_WERROR),)
CMAKE_FLAGS += -DPECP_WERROR=ON
endif

.PHONY: all deps configure build test torture fuzz demo bench clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# The longer torture sweep: more fault rates and mixtures, ten seeds each,
# and the byte path's differential test over many more seeds and steps.
# A failing row or seed prints the command that replays it.
torture: build
	TORTURE_SWEEP=1 TORTURE_SEEDS=$${TORTURE_SEEDS:-10} $(BUILD)/tests/torture_test
	LINE_DIFF_SEEDS=$${LINE_DIFF_SEEDS:-20000} LINE_DIFF_STEPS=$${LINE_DIFF_STEPS:-10000} \
	  $(BUILD)/tests/sim_line_diff_test

# The libFuzzer targets (clang), each for FUZZ_SECONDS (20) from its seed corpus.
fuzz: | deps
	JOBS=$(JOBS) scripts/fuzz.sh

# Two simulated PCs on a private cable: one sends files, the other receives.
demo: build
	@scripts/demo.sh $(BUILD)

# Benchmarks: each prints NAME = VALUE lines; this machine is shared, so
# compare the ratios a run prints, not figures of different runs.
bench: build
	$(BUILD)/bench/sim_bench
	$(BUILD)/bench/link_bench
	$(BUILD)/bench/e2e_bench

clean:
	rm -rf $(BUILD)
