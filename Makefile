# zeltfeed: build, test and run. Every target first installs the Debian
# packages that are missing (the deps step; needs root or sudo).
#
#   make         build build/zeltfeed (and the demo equipment) for use
#   make test    build and run the suite twice: normal build, then a clang
#                AddressSanitizer + UBSan build; warnings are errors and the
#                test hooks are compiled in
#   make tsan    the MLAT and GPS tests under ThreadSanitizer (make test runs
#                it after the two passes)
#   make run     build and start the station on the demo set-up
#   make bench   run the benchmarks and print a summary
#   make deb     build the Debian package build/deb/zeltfeed_<version>_<arch>.deb
#                (the station without test hooks, its systemd unit, man page)
#   make soak DURATION=S   S seconds of generator traffic at 5,000 frames/s
#                with faults injected; fails when memory, descriptors or
#                threads grow (default one hour)
#   make fuzz FUZZ_SECONDS=S   every libFuzzer target for S seconds each
#                (FUZZ_JOBS at once), corpora minimised back into fuzz/,
#                crash inputs kept in fuzz/<target>/regressions/

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 600

# Debian packages the build, the tests and the demo need.
PACKAGES := cmake ninja-build g++ clang libclang-rt-14-dev \
            libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libssl-dev \
            python3 socat netcat-openbsd xxd gzip dump1090-mutability iputils-ping \
            libzstd-dev pkg-config procps iproute2 tmux chromium libjs-jquery nodejs dpkg-dev lintian systemd \
            prometheus \
            g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user \
            zlib1g-dev:armhf zlib1g-dev:arm64 libssl-dev:armhf libssl-dev:arm64
# The browser tests drive Debian's chromium with this npm package (test
# tooling only; it never downloads a browser).
PLAYWRIGHT := playwright-core@1.66.0
NODE_DIR := tests/web

# The station as users run it: no test hooks; tests built when GoogleTest
# is there. (ZF_WERROR keeps what the build tree has, so that switching
# between make and make test does not rebuild everything.)
USER_OPTIONS := -DZF_TESTS=AUTO -DZF_TEST_HOOKS=OFF
# The builds make test runs: every test, the test hooks, warnings are errors.
TEST_OPTIONS := -DZF_TESTS=ON -DZF_TEST_HOOKS=ON -DZF_WERROR=ON
NORMAL_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Debug \
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
               -DZF_SANITIZE=ON -DZF_FUZZ=ON -DZF_BENCH=OFF

.PHONY: all build deps test test-normal test-asan tsan run bench deb soak fuzz clean

all: build

# dump1090-mutability is installed for the tests, which start it themselves
# on ports of their own: its boot-time service stays off (the package asks
# whether to start it; the answer is preset to no), and a service the
# install started anyway is stopped and disabled again. prometheus is there
# for its promtool (the /metrics test); its server is stopped the same way.
deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  case " $$missing " in *" dump1090-mutability "*) \
	    echo "dump1090-mutability dump1090-mutability/auto-start boolean false" | $$sudo debconf-set-selections;; \
	  esac; \
	  for arch in armhf arm64; do \
	    case "$$missing" in *":$$arch"*) \
	      dpkg --print-foreign-architectures | grep -qx $$arch || $$sudo dpkg --add-architecture $$arch;; \
	    esac; \
	  done; \
	  $$sudo apt-get update -qq && $$sudo apt-get install -y -qq --no-install-recommends $$missing || exit 1; \
	  for svc in dump1090-mutability prometheus; do \
	    case " $$missing " in *" $$svc "*) \
	      if [ -d /run/systemd/system ]; then \
	        $$sudo systemctl disable --now $$svc >/dev/null 2>&1 || true; \
	      else \
	        $$sudo service $$svc stop >/dev/null 2>&1 || true; \
	      fi;; \
	    esac; \
	  done; \
	fi
	@command -v npm >/dev/null || { \
	  export DEBIAN_FRONTEND=noninteractive; sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get install -y -qq --no-install-recommends npm; }
	@[ -f $(NODE_DIR)/node_modules/playwright-core/package.json ] || \
	  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix $(NODE_DIR) --no-save --no-package-lock \
	    --no-audit --no-fund $(PLAYWRIGHT)

build: deps
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(USER_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) tsan

test-normal:
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(TEST_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest $(CTEST_FLAGS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) $(TEST_OPTIONS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

# The threads of the MLAT client, the GPS link and the master's upload share
# a seen table and a session: their unit tests run under ThreadSanitizer.
TSAN_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZF_TSAN=ON -DZF_BENCH=OFF

tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(TSAN_CONFIG) $(TEST_OPTIONS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target zf_mlat_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest $(CTEST_FLAGS) -L '^mlat$$' -LE e2e --no-tests=error

# The demo: simulated traffic, a local time server and the station, all on
# 127.0.0.1 (Ctrl-C stops them).
run: build
	@ZF_BUILD_DIR=$(abspath $(BUILD)) exec tools/demo.sh

# Every benchmark, then one summary table.
bench: build
	@exec bench/run.sh $(BUILD)

# The package carries the station as users run it (make build: no test hooks).
deb: build
	tools/deb/build_deb.sh $(BUILD)/zeltfeed $(BUILD)/deb

# The soak run needs the test hooks (the clock steps), so it runs on the
# test build.
DURATION ?= 3600
soak: deps
	cmake -S . -B $(BUILD) $(NORMAL_CONFIG) $(TEST_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS) --target zeltfeed zeltsim
	ZF_SOURCE_DIR=$(CURDIR) ZF_BINARY_DIR=$(abspath $(BUILD)) ZF_BIN=$(abspath $(BUILD))/zeltfeed \
	  python3 tools/soak/soak.py --duration $(DURATION) --csv $(abspath $(BUILD))/soak.csv

FUZZ_SECONDS ?= 3600
FUZZ_JOBS ?= 1
fuzz: deps
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) $(TEST_OPTIONS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) tools/fuzz/campaign.sh $(ASAN_BUILD) $(CURDIR)/fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
