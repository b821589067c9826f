# zeltfeed: build, test and run.
#
#   make         build build/zeltfeed
#   make test    install what is missing, build, run the suite twice
#                (normal build, then AddressSanitizer + UBSan build)
#   make run     build and start the station on the demo set-up
#   make bench   run the benchmarks and print a summary

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 600

# Debian packages the build, the tests and the demo need.
PACKAGES := cmake ninja-build g++ clang libclang-rt-14-dev \
            libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libssl-dev \
            python3 socat netcat-openbsd gzip dump1090-mutability iputils-ping \
            procps iproute2 chromium libjs-jquery nodejs
# The browser tests drive Debian's chromium with this npm package (test
# tooling only; it never downloads a browser).
PLAYWRIGHT := playwright-core@1.66.0
NODE_DIR := tests/web

.PHONY: all build deps test test-normal test-asan run bench clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get update -qq && $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@command -v npm >/dev/null || { \
	  export DEBIAN_FRONTEND=noninteractive; sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get install -y -qq --no-install-recommends npm; }
	@[ -f $(NODE_DIR)/node_modules/playwright-core/package.json ] || \
	  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix $(NODE_DIR) --no-save --no-package-lock \
	    --no-audit --no-fund $(PLAYWRIGHT)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZF_SANITIZE=ON -DZF_FUZZ=ON -DZF_BENCH=OFF

test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan

test-normal: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

# The demo: simulated traffic, a local time server and the station, all on
# 127.0.0.1 (Ctrl-C stops them).
run: build
	@ZF_BUILD_DIR=$(abspath $(BUILD)) exec tools/demo.sh

# Every benchmark, then one summary table.
bench: build
	@exec bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
