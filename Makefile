# Two entry points for a fresh machine: `make run` and `make test`.
DEBIAN_PACKAGES := g++ cmake ninja-build make libssl-dev libgtest-dev libgmock-dev curl wget util-linux procps python3-requests
# The web front end and its tests.
DEBIAN_PACKAGES += php-cli phpunit chromium chromium-driver python3-selenium
# The fuzz programs; the package and its checks.
DEBIAN_PACKAGES += clang-14 libclang-rt-14-dev dpkg-dev groff man-db
# The home base.
DEBIAN_PACKAGES += php-sqlite3 php-pgsql postgresql
# The code's form and its static checks.
DEBIAN_PACKAGES += clang-format clang-tidy
# The balancer in front of a fleet of proxies (tests/e2e/fleet_test.cpp).
DEBIAN_PACKAGES += haproxy
# What bench/ measures against and with; not part of `make test`.
BENCH_PACKAGES := nginx wrk squid tinyproxy trafficserver strace curl python3 util-linux
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_BUILD_DIR ?= build-fuzz
PACKAGE_BUILD_DIR ?= build-package
# Seconds per fuzz program: FUZZ_SECONDS for `make fuzz`, a few in `make test`.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_JOBS ?= 4
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# The project's own builds: tests on, every warning an error.
PROJECT_FLAGS := -DBUILD_TESTING=ON -DMARROWFEN_WERROR=ON

.PHONY: deps bench-deps build build-asan build-tsan build-fuzz test test-plain test-asan test-tsan test-frontend test-fuzz fuzz \
  package test-install test-homebase layers format format-check tidy run clean

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

bench-deps:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(BENCH_PACKAGES)"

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

# PHP units of the front end, then its pages in headless Chromium against the
# built daemon.
test-frontend: build
	phpunit -c tests/unit/frontend/phpunit.xml
	MARROWFEN_BINARY=$(CURDIR)/$(BUILD_DIR)/marrowfen /usr/bin/python3 -B -m unittest discover -s tests/e2e/browser -p 'test_*.py'

# libFuzzer programs (tests/fuzz): clang++ with AddressSanitizer and UBSan.
build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DMARROWFEN_FUZZ=ON -DMARROWFEN_WERROR=ON >/dev/null
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# Each program over its seeds for a few seconds: they keep building and passing.
test-fuzz: build-fuzz
	tests/fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SMOKE_SECONDS) $(JOBS)

# FUZZ_SECONDS per program, FUZZ_JOBS at a time; FUZZ_TARGETS picks some.
fuzz: build-fuzz
	tests/fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The Debian package marrowfen_<version>_amd64.deb: a release build installed
# in /opt/marrowfen, the manual page and the unit where the system looks.
package: deps
	cmake -S . -B $(PACKAGE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_INSTALL_PREFIX=/opt/marrowfen -DMARROWFEN_MAN_DIR=/usr/share/man/man8 \
	  -DMARROWFEN_SYSTEMD_DIR=/lib/systemd/system -DMARROWFEN_LOGROTATE_DIR=/etc/logrotate.d >/dev/null
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	cd $(PACKAGE_BUILD_DIR) && cpack -G DEB >/dev/null && ls marrowfen_*_amd64.deb

# Install, package, unit and manual page, all in scratch directories.
test-install: package
	tests/install/install_test.sh $(PACKAGE_BUILD_DIR)

# The home base's PHP unit tests; its end-to-end tests run with the others.
test-homebase: deps
	phpunit --colors=never --do-not-cache-result tests/unit/homebase

# The include graph between the folders of src/; fails on a cycle or an
# include that goes up the layers.
layers:
	python3 tools/layers.py -v

# clang-tidy's checks (.clang-tidy) over the daemon's sources, with the
# plain build's compile commands.
tidy: build
	@find src -name '*.cpp' | sort | xargs -P $(JOBS) -n 4 clang-tidy -p $(BUILD_DIR) --quiet \
	  > $(BUILD_DIR)/tidy.log 2>&1; status=$$?; grep -v "warnings generated" $(BUILD_DIR)/tidy.log; exit $$status

# C++ sources under clang-format's rule (.clang-format).
CXX_SOURCES = $(shell find src tests -name '*.cpp' -o -name '*.h' | sort)
format: deps
	clang-format -i $(CXX_SOURCES)

format-check: deps
	clang-format --dry-run --Werror $(CXX_SOURCES)

test: layers format-check tidy test-plain test-asan test-tsan test-frontend test-fuzz test-install test-homebase

# The program directory is the binary's own directory: build/, with build/cache
# holding the configuration and the start interlock file. The front end
# listens on FRONTEND_LISTEN (make run FRONTEND_LISTEN=192.168.1.1:8090 for a LAN).
FRONTEND_LISTEN ?= 127.0.0.1:8090
run: build
	@mkdir -p $(BUILD_DIR)/cache
	@[ -f $(BUILD_DIR)/cache/config.php ] || cp conf/config.php $(BUILD_DIR)/cache/config.php
	@touch $(BUILD_DIR)/cache/startWanted.txt
	@MARROWFEN_DIR=$(CURDIR)/$(BUILD_DIR) PHP_CLI_SERVER_WORKERS=4 php -S $(FRONTEND_LISTEN) -t frontend frontend/router.php \
	  2>>$(BUILD_DIR)/cache/frontend.log & fe=$$!; trap 'pkill -P $$fe; kill $$fe 2>/dev/null' INT TERM EXIT; \
	  up=; for i in $$(seq 50); do \
	    kill -0 $$fe 2>/dev/null || break; \
	    if curl -s -o /dev/null --max-time 1 http://$(FRONTEND_LISTEN)/ && kill -0 $$fe 2>/dev/null; then up=1; break; fi; \
	    sleep 0.1; \
	  done; \
	  if [ -n "$$up" ]; then echo "front end: http://$(FRONTEND_LISTEN)/"; \
	  else echo "front end: could not listen on $(FRONTEND_LISTEN) (see $(BUILD_DIR)/cache/frontend.log); the proxy runs without it" >&2; fi; \
	  ./$(BUILD_DIR)/marrowfen 8080; wait $$fe

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR) $(PACKAGE_BUILD_DIR)
