# Entry points: `make demo` runs the launcher, `make test` runs every suite on
# both platforms. Each target does its own set-up.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
B := build
NATIVE := $(B)/native-asan
TSAN := $(B)/native-tsan
WIN := $(B)/win64
REL := $(B)/native-release
# The Windows launcher the packages ship, apart from the test build: it trusts
# the release keys, which the Windows suites' launcher must not.
WIN_REL := $(B)/win64-release
# The public release key files the packaged launchers trust (;-separated).
# `make package` refuses to run without them unless ALLOW_UNSIGNED=1 asks for
# packages that take unsigned manifests (they say so in their settings tab).
TRUSTED_KEYS ?=
ALLOW_UNSIGNED ?=
# The demo's own release build: it trusts the demo release key, which a build
# meant for players must not.
DEMO_BUILD := $(B)/demo-release
DEMO_KEYS := $(B)/demo_keys
FUZZ := $(B)/fuzz
# Seconds each fuzz target runs: a short run in the test command, a long one on demand.
FUZZ_SECONDS ?= 4
FUZZ_LONG_SECONDS ?= 600
# Wine starts processes slowly under load, and a CreateProcessW has been seen
# to fail when many Wine suites ran at once: fewer at a time, and a failed
# Windows suite gets one more run (both runs are in the log).
WINE_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? n : 4 )))
# Everything started here runs in a UTF-8 locale that every Debian system has:
# without one (a minimal system, env -i) Wine cannot make files with
# non-ASCII names, and the tests make many.
export LANG := C.UTF-8
export LC_ALL := C.UTF-8
unexport LANGUAGE
# Wine takes the user's name from USER; started without it (env -i), a Wine
# run of the launcher in a non-ASCII folder stalled until its time limit.
export USER ?= $(shell id -un)
# Extra ctest arguments for the suites of every build, e.g. CTEST_ARGS='-R update'.
CTEST_ARGS ?=
export WINEPREFIX := $(CURDIR)/$(B)/wineprefix
export WINEDEBUG := -all
# Nothing the runs write lands outside the checkout: Wine makes no menu
# entries, icons or file types in the home folder (winemenubuilder off) and
# starts no session bus of its own (whose address it would keep in ~/.dbus),
# and Mesa keeps its shader cache under build/. The suites and the demo's
# window-less run have buses of their own.
export WINEDLLOVERRIDES := mscoree,mshtml=;winemenubuilder.exe=d
export DBUS_SESSION_BUS_ADDRESS := disabled:
export MESA_SHADER_CACHE_DIR := $(CURDIR)/$(B)/mesa_shader_cache
# Scratch files (the suites' temporary folders, Wine's server folder, what a
# tool leaves behind) go under build/ too.
export TMPDIR := $(CURDIR)/$(B)/tmp
$(shell mkdir -p $(B)/tmp)

.PHONY: setup test test-fuzz fuzz test-native test-tsan test-windows test-e2e test-package demo package package-keys bench bench-server clean

setup:
	@./scripts/setup

$(NATIVE)/build.ninja:
	cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNHOLT_BUILD_APP=OFF \
	  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=thread"
$(WIN)/build.ninja:
	cmake -S . -B $(WIN) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
$(WIN_REL)/build.ninja:
	cmake -S . -B $(WIN_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_TESTS=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
$(FUZZ)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNHOLT_BUILD_FUZZ=ON \
	  -DVARNHOLT_BUILD_APP=OFF -DVARNHOLT_BUILD_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
# The release build is what the packages ship: Debian's hardening flags.
HARDEN := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
$(REL)/build.ninja:
	cmake -S . -B $(REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_TESTS=OFF \
	  -DCMAKE_C_FLAGS="$$($(HARDEN) CPPFLAGS) $$($(HARDEN) CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(HARDEN) CPPFLAGS) $$($(HARDEN) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(HARDEN) LDFLAGS)"

test-native: setup $(NATIVE)/build.ninja
	cmake --build $(NATIVE) -j $(JOBS)
	cd $(NATIVE) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-tsan: setup $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target threaded_suites
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threaded $(CTEST_ARGS)

test-windows: setup $(WIN)/build.ninja
	cmake --build $(WIN) -j $(JOBS)
	@# One persistent wineserver for the run, and Wine's own background services
	@# started here with their output detached: started by the first test they
	@# would inherit ctest's pipes and keep it waiting after the tests end.
	@# Wine's desktop binds to the display it first sees, so the whole run shares
	@# one virtual display.
	@./scripts/with_xvfb bash -c 'wineserver -p >/dev/null 2>&1 </dev/null & \
	  timeout 120 wine wineboot >/dev/null 2>&1 </dev/null; \
	  cd $(WIN) && ctest --output-on-failure -j $(WINE_JOBS) --repeat until-pass:2 $(CTEST_ARGS); status=$$?; \
	  timeout 30 wineserver -k >/dev/null 2>&1; exit $$status'

# Both builds' real windows, driven with xdotool against the demo server.
test-e2e: test-native test-windows
	./scripts/with_xvfb ./tests/support/e2e.sh linux $(NATIVE) $(WIN) $(B)/e2e-linux
	./scripts/with_xvfb ./tests/support/e2e.sh windows $(NATIVE) $(WIN) $(B)/e2e-windows

# The packages, installed and removed as a player would: the Windows installer
# silently under Wine into a temporary LOCALAPPDATA, install.sh into a
# temporary HOME, the .deb into a throw-away root; each installed launcher runs
# its screenshot mode against the demo server.
# The packages trust the demo release key here, and the demo server signs with it.
# The newer launcher each package is offered is the trial stand-in of the
# suites, which commits its trial as a healthy launcher does.
test-package: setup $(REL)/build.ninja $(NATIVE)/build.ninja $(WIN)/build.ninja
	cmake --build $(REL) -j $(JOBS) --target publish
	[ -f $(DEMO_KEYS)/release_key.pem ] || $(REL)/tools/publish --new-key $(DEMO_KEYS)
	$(MAKE) package TRUSTED_KEYS=$(CURDIR)/$(DEMO_KEYS)/release_key.pub.pem
	cmake --build $(WIN) -j $(JOBS) --target demo_client trial_probe
	cmake --build $(NATIVE) -j $(JOBS) --target trial_probe
	PACKAGE_SIGN_KEY=$(CURDIR)/$(DEMO_KEYS)/release_key.pem TRIAL_PROBE=$(CURDIR)/$(NATIVE)/tests/trial_probe \
	  ./scripts/with_xvfb ./tests/packaging/package_test.sh $(B)/packages $(REL) $(WIN)

# The readers of outside input under libFuzzer: a short run of each target
# against the corpus in fuzz/corpus (read only), and a long one that merges
# what it finds into that corpus.
test-fuzz: setup $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	./fuzz/run $(FUZZ) $(FUZZ_SECONDS)

fuzz: setup $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	./fuzz/run $(FUZZ) $(FUZZ_LONG_SECONDS) merge

test: test-native test-tsan test-windows test-fuzz test-e2e test-package

demo: setup
	@# The demo release key pair is made once; the launcher is built trusting its
	@# public half and the demo server signs with the private one.
	cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_TESTS=OFF
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target publish
	[ -f $(DEMO_KEYS)/release_key.pem ] || $(DEMO_BUILD)/tools/publish --new-key $(DEMO_KEYS)
	cmake -S . -B $(DEMO_BUILD) -DVARNHOLT_TRUSTED_KEYS=$(CURDIR)/$(DEMO_KEYS)/release_key.pub.pem
	cmake --build $(DEMO_BUILD) -j $(JOBS)
	DEMO_SIGN_KEY=$(CURDIR)/$(DEMO_KEYS)/release_key.pem ./scripts/demo $(DEMO_BUILD) $(B)/demo

# Every package of the release into build/packages/, the version from
# CMakeLists.txt.
package: package-keys setup $(REL)/build.ninja $(WIN_REL)/build.ninja
	cmake -S . -B $(REL) "-DVARNHOLT_TRUSTED_KEYS=$(TRUSTED_KEYS)"
	cmake -S . -B $(WIN_REL) "-DVARNHOLT_TRUSTED_KEYS=$(TRUSTED_KEYS)"
	cmake --build $(REL) -j $(JOBS)
	cmake --build $(WIN_REL) -j $(JOBS) --target VarnholtLauncher VarnholtStart
	ALLOW_UNSIGNED=$(ALLOW_UNSIGNED) ./packaging/make_packages $(REL) $(WIN_REL) $(B)/packages
package-keys:
	@if [ -z "$(TRUSTED_KEYS)" ] && [ "$(ALLOW_UNSIGNED)" != 1 ]; then \
	  echo "make package: name the public release key files the launchers trust, e.g." >&2; \
	  echo "  make package TRUSTED_KEYS=/secure/keys/release_key.pub.pem" >&2; \
	  echo "or build packages that take unsigned manifests with ALLOW_UNSIGNED=1" >&2; exit 2; fi

bench: setup $(WIN)/build.ninja
	cmake -S . -B $(B)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_BENCH=ON -DVARNHOLT_BUILD_TESTS=OFF
	cmake --build $(B)/bench -j $(JOBS)
	cmake --build $(WIN) -j $(JOBS) --target VarnholtLauncher wait_for_file
	./bench/run $(B)/bench
	./bench/idle_cpu $(B)/bench $(WIN)
	./bench/chunked_update $(B)/bench
	./bench/small_patch $(B)/bench
	./bench/resume $(B)/bench
	./bench/sources $(B)/bench
	./bench/window_cycle $(B)/bench

# Load on the demo server (1,000 pollers, sign-ins, slow clients), loopback only.
bench-server: setup
	cmake -S . -B $(B)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_BENCH=ON -DVARNHOLT_BUILD_TESTS=OFF
	cmake --build $(B)/bench -j $(JOBS) --target varnholt_demo_server server_load
	./bench/server $(B)/bench

clean:
	rm -rf $(NATIVE) $(TSAN) $(WIN) $(WIN_REL) $(REL) $(FUZZ) $(DEMO_BUILD) $(B)/demo $(B)/bench $(B)/packages
