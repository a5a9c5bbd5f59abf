# Two entry points for a fresh machine: `make run` and `make test`.
DEBIAN_PACKAGES := g++ cmake ninja-build make libssl-dev libgtest-dev libgmock-dev curl wget util-linux procps
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# The project's own builds: tests on, every warning an error.
PROJECT_FLAGS := -DBUILD_TESTING=ON -DMARROWFEN_WERROR=ON

.PHONY: deps build build-asan build-tsan test test-plain test-asan test-tsan run clean

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PROJECT_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARROWFEN_SANITIZE=ON $(PROJECT_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# Only the unit programs whose code runs worker threads (resolver, registration).
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARROWFEN_TSAN=ON $(PROJECT_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS)

test: test-plain test-asan test-tsan

# The program directory is the binary's own directory: build/, with build/cache
# holding the configuration and the start interlock file.
run: build
	@mkdir -p $(BUILD_DIR)/cache
	@[ -f $(BUILD_DIR)/cache/config.php ] || cp conf/config.php $(BUILD_DIR)/cache/config.php
	@touch $(BUILD_DIR)/cache/startWanted.txt
	./$(BUILD_DIR)/marrowfen 8080

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR)
