# Every target installs what it needs first, so each works on a fresh Debian 12 machine.
CXX_COMPILER ?= clang++-16
BUILD_DIR ?= build
CONFIG ?= config/default.yaml
CMAKE_CONFIGURE = cmake -G Ninja -DCMAKE_CXX_COMPILER=$(CXX_COMPILER)

.PHONY: deps build test run bench clean

deps:
	scripts/install-deps

build: deps
	$(CMAKE_CONFIGURE) -S . -B $(BUILD_DIR)/release -DCMAKE_BUILD_TYPE=Release -DTOVARLEN_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR)/release

# The tests run in the address+undefined sanitizer build.
test: deps
	$(CMAKE_CONFIGURE) -S . -B $(BUILD_DIR)/sanitize -DCMAKE_BUILD_TYPE=Debug -DTOVARLEN_SANITIZE=ON
	cmake --build $(BUILD_DIR)/sanitize
	cd $(BUILD_DIR)/sanitize && ctest --output-on-failure

run: build
	$(BUILD_DIR)/release/src/tovarlen -c $(CONFIG)

# Micro-benchmarks beside their references, then the load comparison with nginx on loopback.
bench:
	scripts/install-deps --bench
	$(CMAKE_CONFIGURE) -S . -B $(BUILD_DIR)/bench -DCMAKE_BUILD_TYPE=Release -DTOVARLEN_BUILD_TESTS=OFF \
		-DTOVARLEN_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD_DIR)/bench
	$(BUILD_DIR)/bench/bench/codec_bench
	$(BUILD_DIR)/bench/bench/http_client_bench
	bench/load/proxy_load.sh $(BUILD_DIR)/bench/src/tovarlen

clean:
	rm -rf $(BUILD_DIR)
