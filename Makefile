# zeltfeed: build, test and run. Every target first installs the Debian
# packages that are missing (tools/deps.sh; needs root or sudo): make and
# make run what building and running need, the other targets the test tools
# too.
#
#   make         build build/zeltfeed (and the demo equipment) for use
#   make test    build and run the suite twice: normal build, then a clang
#                AddressSanitizer + UBSan build; warnings are errors and the
#                test hooks are compiled in; then make tsan
#   make tsan    the MLAT and GPS tests under ThreadSanitizer (make test runs
#                it after the two passes)
#   make run     build and start the station on the demo set-up
#   make bench   run the benchmarks and print a summary, targets judged
#   make deb     build the Debian package build/deb/zeltfeed_<version>_<arch>.deb
#                (the station without test hooks, its systemd unit, man page)
#   make package-boot-check   the package installed into a Debian 12 root
#                booted with systemd-nspawn: the service as its own user,
#                a save through the web interface, restarts, stop (make test
#                runs it last; the root is made once and kept in the build)
#   make soak DURATION=S   S seconds of generator traffic at 5,000 frames/s
#                with faults injected; fails when memory, descriptors or
#                threads grow (default one hour)
#   make fuzz FUZZ_SECONDS=S   every libFuzzer target for S seconds each
#                (FUZZ_JOBS at once), corpora minimised back into fuzz/,
#                crash inputs kept in fuzz/<target>/regressions/
#   make bootstrap-check   the README's first commands in a fresh minimal
#                Debian 12 root, each step timed (root only)

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 600

# Debian packages, by what needs them. make and make run install the first
# two groups; make test (and the other targets that build the tests)
# install them all.
BUILD_PACKAGES := g++ cmake ninja-build zlib1g-dev libssl-dev libjs-jquery
DEMO_PACKAGES := python3 netcat-openbsd xxd iproute2 iputils-ping procps
TEST_PACKAGES := clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev valgrind \
                 socat gzip tmux file
PEER_PACKAGES := dump1090-mutability libzstd-dev pkg-config prometheus
BROWSER_PACKAGES := chromium nodejs npm
DEB_PACKAGES := dpkg-dev lintian systemd
BOOT_PACKAGES := systemd-container mmdebstrap
CROSS_PACKAGES := g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user \
                  zlib1g-dev:armhf zlib1g-dev:arm64 libssl-dev:armhf libssl-dev:arm64
# The browser tests drive Debian's chromium with this npm package (test
# tooling only; it never downloads a browser). 1.61 is the last one that
# runs on Debian 12's Node.js 18; it also runs on newer ones.
PLAYWRIGHT := playwright-core@1.61.1
NODE_DIR := tests/web
GROUPS := "compiler, CMake, Ninja, zlib, libcrypto, jQuery:$(BUILD_PACKAGES)" \
          "demo:$(DEMO_PACKAGES)"
TEST_GROUPS := $(GROUPS) "test tools, sanitizers, valgrind:$(TEST_PACKAGES)" \
             "test peers:$(PEER_PACKAGES)" "browser:$(BROWSER_PACKAGES)" \
             "package checks:$(DEB_PACKAGES)" "booted package check:$(BOOT_PACKAGES)" \
             "ARM cross builds:$(CROSS_PACKAGES)"

# The station as users run it: no test hooks; tests built when GoogleTest
# is there. (ZF_WERROR keeps what the build tree has, so that switching
# between make and make test does not rebuild everything.)
USER_OPTIONS := -DZF_TESTS=AUTO -DZF_BENCH=AUTO -DZF_TEST_HOOKS=OFF
# The builds make test runs: every test, the test hooks, warnings are errors.
TEST_OPTIONS := -DZF_TESTS=ON -DZF_TEST_HOOKS=ON -DZF_WERROR=ON
NORMAL_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Debug \
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
               -DZF_SANITIZE=ON -DZF_FUZZ=ON -DZF_BENCH=OFF

.PHONY: all build deps deps-test test test-normal test-asan tsan run bench deb package-boot-check soak fuzz \
        bootstrap-check clean

all: build

deps:
	@tools/deps.sh $(GROUPS)

deps-test:
	@tools/deps.sh --npm $(NODE_DIR) $(PLAYWRIGHT) $(TEST_GROUPS)

build: deps
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(USER_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS)

test: deps-test
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) tsan
	@if command -v systemd-nspawn >/dev/null && command -v mmdebstrap >/dev/null; then \
	  $(MAKE) package-boot-check; \
	else \
	  echo "package-boot-check: needs systemd-nspawn and mmdebstrap" >&2; exit 1; \
	fi

test-normal:
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(TEST_OPTIONS) -DZF_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest $(CTEST_FLAGS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) $(TEST_OPTIONS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

# The threads of the MLAT client, the GPS link and the master's upload share
# a seen table and a session: their unit tests run under ThreadSanitizer.
# So do those of the hand-over between the reader, the master and the feed
# servers (the message ring, the bursts, the feed servers' batches, the
# stop descriptor).
TSAN_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZF_TSAN=ON -DZF_BENCH=OFF

tsan: deps-test
	cmake -S . -B $(TSAN_BUILD) $(TSAN_CONFIG) $(TEST_OPTIONS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target zf_mlat_tests zf_decoder_tests zf_outputs_tests zf_common_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest $(CTEST_FLAGS) -L '^mlat$$' -LE e2e --no-tests=error
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest $(CTEST_FLAGS) -R '^(MessageRing|MasterTest|FeedServer|EmulationOutput|RunState)\.' --no-tests=error

# The demo: simulated traffic, a local time server and the station, all on
# 127.0.0.1 (Ctrl-C stops them).
run: build
	@ZF_BUILD_DIR=$(abspath $(BUILD)) exec tools/demo.sh

# Every benchmark, then one summary table with each figure against its
# target.
bench: deps-test
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(USER_OPTIONS) -DZF_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	@exec bench/run.sh $(BUILD)

# The package carries the station as users run it (make build: no test hooks).
deb: build
	@tools/deps.sh "package tools:$(DEB_PACKAGES)"
	tools/deb/build_deb.sh $(BUILD)/zeltfeed $(BUILD)/deb

# The package of the test build (as the package test in the suite builds
# it) under a booted systemd. The Debian 12 root comes from mmdebstrap once
# per package list and stays in BOOT_CACHE; a run with it there takes well
# under a minute.
BOOT_CACHE ?= $(BUILD)/boot-root
package-boot-check: deps-test
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(TEST_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS) --target zeltfeed
	deb=$$(tools/deb/build_deb.sh $(BUILD)/zeltfeed $(BUILD)/boot-deb | tail -1) && \
	  ZF_SOURCE_DIR=$(CURDIR) timeout 900 python3 tests/package/boot_check.py "$$deb" $(abspath $(BOOT_CACHE))

# The soak run needs the test hooks (the clock steps), so it runs on the
# test build.
DURATION ?= 3600
soak: deps-test
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(TEST_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS) --target zeltfeed zeltsim
	ZF_SOURCE_DIR=$(CURDIR) ZF_BINARY_DIR=$(abspath $(BUILD)) ZF_BIN=$(abspath $(BUILD))/zeltfeed \
	  python3 tools/soak/soak.py --duration $(DURATION) --csv $(abspath $(BUILD))/soak.csv

FUZZ_SECONDS ?= 3600
FUZZ_JOBS ?= 1
fuzz: deps-test
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) $(TEST_OPTIONS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) tools/fuzz/campaign.sh $(ASAN_BUILD) $(CURDIR)/fuzz

# The README's first commands on a fresh minimal Debian 12 root (root only;
# takes long, so make test does not run it): once with
# make test and make run, once with make run alone, each step timed.
BOOTSTRAP_DIR ?= /var/tmp/zf-bootstrap
bootstrap-check:
	@tools/deps.sh "fresh roots:mmdebstrap systemd-container"
	tools/bootstrap_check.sh --build-only $(BOOTSTRAP_DIR)/build-only
	tools/bootstrap_check.sh $(BOOTSTRAP_DIR)/full

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
