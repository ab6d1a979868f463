# Front door: make (build), make run, make test, make bench.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
PREFIX ?= /usr/local
# cmake's generated makefiles call make recursively; this keeps their
# Entering/Leaving directory lines out of the build's progress.
MAKEFLAGS += --no-print-directory

.PHONY: all build configure run test unit-tests check-macos hardening bench demo package install clean

all: build

configure:
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >$(BUILD_DIR)/configure.log 2>&1 \
	  || { cat $(BUILD_DIR)/configure.log; exit 1; }

build:
	@scripts/install-deps build
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# Standard output is the monitor's alone: everything before it goes to stderr.
run:
	@scripts/install-deps run >&2
	@$(MAKE) --no-print-directory configure >&2
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target drag-monitor >&2
	@if [ "$$(uname)" != Darwin ] && [ -z "$${DISPLAY:-}" ]; then \
	  echo "DISPLAY is not set: there is no X display to watch, and drag-monitor exits with status 69." >&2; fi
	@exec $(BUILD_DIR)/drag-monitor

test:
	@scripts/install-deps test
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	@test -x $(BUILD_DIR)/tests/core_tests || { echo "The tests were not built: GoogleTest is missing." >&2; exit 1; }
	@$(MAKE) --no-print-directory unit-tests check-macos
	@[ "$$(uname)" = Darwin ] || $(MAKE) --no-print-directory hardening

# Sanitizer builds, short fuzzing runs and a valgrind run of the binary.
hardening:
	@scripts/hardening $(BUILD_DIR)

unit-tests:
	@cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j8 --timeout 600

check-macos:
	@scripts/check-macos

bench:
	@scripts/install-deps bench
	@scripts/bench

# Only the monitor and the fixture drag source, and what they need.
demo:
	@scripts/install-deps demo
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target drag-monitor drag-source
	@scripts/demo $(BUILD_DIR)

package:
	@scripts/install-deps package
	@$(MAKE) --no-print-directory build
	@cd $(BUILD_DIR) && cpack
	@# Debian's own checks on the .deb, which cpack makes on Debian and its derivatives.
	@for deb in $(BUILD_DIR)/*.deb; do [ ! -e "$$deb" ] || lintian --fail-on error "$$deb" || exit 1; done

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	@rm -rf $(BUILD_DIR)
