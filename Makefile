# Front end over CMake. `make` builds into build/, `make test` runs every test.
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Where `make install` puts the programs, their manual pages and the README
# (PREFIX/bin, PREFIX/share/man/man1, PREFIX/share/doc/pecp); DESTDIR, when
# set, is put before every path, as packagers stage an install.
PREFIX   ?= /usr/local
DESTDIR  ?=
ifneq ($(PECP_WERROR),)
CMAKE_FLAGS += -DPECP_WERROR=ON
endif

.PHONY: all deps configure build test install package torture fuzz demo bench clean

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

# The prefix is set at configure time too: the installed programs' --help
# and manual pages name the README's installed place. So the install builds
# in a directory of its own, configured for PREFIX (build/install-usr-local
# for /usr/local), and build/ keeps its own configuration: its programs go
# on naming the README they name, and the next `make` rebuilds nothing.
INSTALL_BUILD = $(BUILD)/install$(subst /,-,$(PREFIX))
install: | deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target QRVL ecptest lptcable
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD)

# The Debian package, $(BUILD)/pecp_VERSION-REVISION_ARCH.deb: the programs
# built for /usr in $(BUILD)/package, a tree of its own, packed by CPack.
package:
	@scripts/deps.sh --package
	JOBS=$(JOBS) scripts/package.sh $(BUILD)/package $(BUILD)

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
	$(BUILD)/bench/virtual_bench
	$(BUILD)/bench/extensions_bench
	$(BUILD)/bench/compress_bench

clean:
	rm -rf $(BUILD)
