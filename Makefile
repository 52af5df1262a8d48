# Every target installs what it needs first, so each works on a fresh Debian 12 machine.
CXX_COMPILER ?= clang++-16
BUILD_DIR ?= build
CONFIG ?= config/default.yaml
CMAKE_CONFIGURE = cmake -G Ninja -DCMAKE_CXX_COMPILER=$(CXX_COMPILER)

FUZZ_SECONDS ?= 300
# Where `make install` puts the release build (bin/, share/, lib/systemd/user/ below it).
PREFIX ?= /usr/local

.PHONY: deps deps-test build test run bench fuzz install deb check-package clean

# What building and running needs; the tests, benchmarks and package add their own (scripts/install-deps).
deps:
	scripts/install-deps build

deps-test:
	scripts/install-deps test
	cd tests/browser && npm ci --no-audit --no-fund

build: deps
	$(CMAKE_CONFIGURE) -S . -B $(BUILD_DIR)/release -DCMAKE_BUILD_TYPE=Release -DTOVARLEN_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR)/release

# The tests run twice: in the address+undefined sanitizer build (with each fuzzer for a short
# while), and in the thread sanitizer build. Both are unity builds (batches of source files compiled
# as one), which halves their compile time; the tests mostly wait on sockets and timers, so four
# run at once.
TEST_CONFIGURE = $(CMAKE_CONFIGURE) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
test: deps-test
	$(TEST_CONFIGURE) -S . -B $(BUILD_DIR)/sanitize -DTOVARLEN_SANITIZE=ON
	cmake --build $(BUILD_DIR)/sanitize
	cd $(BUILD_DIR)/sanitize && ctest -j4 --output-on-failure
	$(TEST_CONFIGURE) -S . -B $(BUILD_DIR)/tsan -DTOVARLEN_SANITIZE_THREADS=ON
	cmake --build $(BUILD_DIR)/tsan
	cd $(BUILD_DIR)/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j4 --output-on-failure

# Each fuzzer for FUZZ_SECONDS, keeping what it finds in build/sanitize/fuzz/corpus.
FUZZERS = chat_decode config_load sse_scan http1_session http2_session translate_request translate_stream
fuzz: deps-test
	$(TEST_CONFIGURE) -S . -B $(BUILD_DIR)/sanitize -DTOVARLEN_SANITIZE=ON
	cmake --build $(BUILD_DIR)/sanitize
	for name in $(FUZZERS); do \
		mkdir -p $(BUILD_DIR)/sanitize/fuzz/corpus/$$name && \
		$(BUILD_DIR)/sanitize/fuzz/$${name}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
			$(BUILD_DIR)/sanitize/fuzz/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

run: build
	$(BUILD_DIR)/release/src/tovarlen -c $(CONFIG)

# Micro-benchmarks beside their references, then the load comparison with nginx on loopback
# (bench/load/rig.sh: 3 rounds of 10 s per load and proxy, then the slow-stream memory check).
bench:
	scripts/install-deps bench
	$(CMAKE_CONFIGURE) -S . -B $(BUILD_DIR)/bench -DCMAKE_BUILD_TYPE=Release -DTOVARLEN_BUILD_TESTS=OFF \
		-DTOVARLEN_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD_DIR)/bench
	$(BUILD_DIR)/bench/bench/codec_bench
	$(BUILD_DIR)/bench/bench/http_client_bench
	$(BUILD_DIR)/bench/bench/ledger_bench
	bench/load/rig.sh $(BUILD_DIR)/bench/src/tovarlen

# The release build installed under PREFIX, with sudo only when PREFIX (or, while it does not
# exist, its nearest parent) cannot be written. The files installed are listed in
# $(BUILD_DIR)/release/install_manifest.txt.
install: build
	dir="$(PREFIX)"; while [ ! -e "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
		if [ -w "$$dir" ]; then sudo=; else sudo=sudo; fi; \
		$$sudo cmake --install $(BUILD_DIR)/release --prefix "$(PREFIX)"

# The Debian package, built in its own folder: $(BUILD_DIR)/package/tovarlen_<version>_amd64.deb.
deb:
	scripts/install-deps package
	$(CMAKE_CONFIGURE) -S . -B $(BUILD_DIR)/package -DCMAKE_BUILD_TYPE=Release -DTOVARLEN_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR)/package
	cd $(BUILD_DIR)/package && cpack -G DEB

# Builds the package, installs it, serves one request through the installed binary, removes it.
check-package:
	scripts/check-package

clean:
	rm -rf $(BUILD_DIR)
