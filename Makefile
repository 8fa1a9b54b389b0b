# The two everyday commands: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell getconf _NPROCESSORS_ONLN)

# macOS: Homebrew's libraries, and the program inside Lumaport.app.
ifeq ($(shell uname -s),Darwin)
BREW := $(shell brew --prefix 2>/dev/null)
PLATFORM_FLAGS = -DCMAKE_PREFIX_PATH=$(BREW) -DOPENSSL_ROOT_DIR=$(BREW)/opt/openssl@3
PROGRAM = $(BUILD_DIR)/apps/desktop/shell/Lumaport.app/Contents/MacOS/Lumaport
PACKAGE_GENERATOR = DragNDrop
else
PLATFORM_FLAGS =
PROGRAM = $(BUILD_DIR)/apps/desktop/shell/lumaport
PACKAGE_GENERATOR = DEB
endif

# CMake's progress lines only, without make's "Entering directory" noise.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build programs run test test-sanitize test-asan test-tsan fuzz clean install package

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(PLATFORM_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# What `make run` starts, and nothing else: the programs and (on Linux) the
# window module they load. The tests, the POSIX twin and the benchmarks
# are built by `make test`.
programs: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target lumaport lumaport-send

run: programs
	@$(PROGRAM) $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole suite under ASan + UBSan, and the concurrent parts under TSan.
# The window and page tests are left out: they test WebKit and Chromium more
# than our code, and GTK's own allocations would drown the leak report; so is
# the package test (it checks packaging, not memory).
test-sanitize: test-asan test-tsan

test-asan: deps
	cmake --preset asan-ubsan >/dev/null
	cmake --build build-asan-ubsan -j $(JOBS)
	LUMAPORT_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan-ubsan --output-on-failure -j $(JOBS) -E '^(window_e2e|arrivals_e2e|a11y_e2e|paint_e2e|wayland_e2e|page|deb_package)$$'

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build build-tsan -j $(JOBS) --target core_tests connection_tests sender_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) \
	  -R '^(BatchedFlush|FollowHosts|RouterTest|ChunkSinkTest|FinishedFiles|Transfers|TransfersTest|Reservations|Connection|ConnectionCounter|LineWriter|Deadline|ReadAheadSocket|AcceptLoop|SenderTest|DestinationPath|RotateLoop)\.'

# Each fuzz target for FUZZ_SECONDS (default 60) from the seed corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target http_head_fuzz sanitize_name_fuzz router_fuzz chunked_fuzz kept_uploads_fuzz capture_date_fuzz
	@for t in http_head sanitize_name router chunked kept_uploads capture_date; do \
	  mkdir -p build-fuzz/corpus/$$t && \
	  build-fuzz/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# Installs the programs, launcher, icons, metainfo and manual pages; on macOS
# Lumaport.app into $(PREFIX) (make install PREFIX=/Applications).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package in $(BUILD_DIR), dependencies from dpkg-shlibdeps; on
# macOS a disk image holding Lumaport.app.
package: build
	cd $(BUILD_DIR) && cpack -G $(PACKAGE_GENERATOR)

clean:
	rm -rf $(BUILD_DIR)
