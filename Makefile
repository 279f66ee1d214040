# The two commands a newcomer needs: `make run` and `make test`. Both start by installing what
# the machine lacks (scripts/install-deps is quick when everything is present), and so does
# `make check`, the fast first stage of `make test`: the Linux build's unit and process tests.
# The build-* targets only build.
.PHONY: run test check package reproducible deps fuzz-deps build build-windows build-asan build-tsan build-fuzz fuzz clean

JOBS ?= $(shell nproc)
# Warnings fail the build, as in CI; `make build WERROR=OFF` lets them pass while you work.
WERROR ?= ON
CONFIGURE_FLAGS = -DBRINDLE_WERROR=$(WERROR)

run: deps
	$(MAKE) --no-print-directory build
	bash scripts/run-demo

check: deps
	$(MAKE) --no-print-directory build
	ctest --preset linux -L '^(unit|process)$$' -j $(JOBS)

# The first stage fails within minutes on a broken unit or process test; then the other trees.
# build-asan holds the fuzz targets too: `ctest --preset fuzz` runs their short runs there.
test: check
	$(MAKE) --no-print-directory build-windows build-asan build-tsan
	ctest --preset linux -LE '^(unit|process)$$' -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each (or only those in FUZZ_TARGETS, e.g. "router template");
# what they find is kept in build-asan/fuzz-corpus, crashes in build-asan/fuzz-artifacts.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz long build-asan $(FUZZ_TARGETS)

# The kill tests at full length (README.md): the Linux build killed CRASH_KILLS times during token
# resets and about half as often during the log's rotation, the Windows build under Wine
# CRASH_KILLS_WINE times.
CRASH_KILLS ?= 300
CRASH_KILLS_WINE ?= 40
.PHONY: crash
crash: build build-windows
	BRINDLE_CRASH_KILLS=$(CRASH_KILLS) BRINDLE_CRASH_KILLS_WINE=$(CRASH_KILLS_WINE) \
	  ctest --preset linux -R CrashConsistency --timeout 3600

# brindle-<version>-windows-x64.zip and brindle-<version>-x64.msi in build-windows/, the Linux
# tarball and .deb in build/; signed when BRINDLE_SIGN_PFX names a certificate (README.md).
package: build build-windows
	cmake --build --preset windows --target package
	cmake --build --preset windows --target installer
	cmake --build --preset linux --target package

# Builds this checkout twice, in two folders of different names on two faked days, and compares
# the sha256 of both programs and every package (scripts/reproducible; README.md). `make test`
# runs the programs-only form.
reproducible: deps
	bash scripts/reproducible

deps:
	bash scripts/install-deps

fuzz-deps:
	bash scripts/install-fuzz-deps

# The web server's speed and memory targets (bench/README.md); not part of `make test`.
# BENCH_BASELINE=<git revision> (HEAD~3, a branch, a sha) also builds that revision into
# build-baseline/<sha>/ and prints the agent's figures beside the baseline's.
.PHONY: bench bench-deps soak soak-windows day
BENCH_BASELINE ?=
bench: build bench-deps
	BENCH_BASELINE="$(BENCH_BASELINE)" python3 bench/run_all.py

# 30 minutes of mixed load; writes docs/soak.csv and docs/soak.png (SOAK_SECONDS to shorten it).
soak: build bench-deps
	python3 bench/soak.py --seconds $${SOAK_SECONDS:-1800}

# The Windows build under Wine with the same load for 10 minutes; writes docs/soak-windows.csv and
# docs/soak-windows.png beside the Linux run. Builds only brindle.exe and the fake MC it needs.
soak-windows: deps bench-deps
	cmake --preset windows $(CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset windows -j $(JOBS) --target brindle
	cmake --preset linux $(CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset linux -j $(JOBS) --target fake_mc
	python3 bench/soak.py --windows --seconds $${SOAK_SECONDS:-600}

# A PC's day in an hour: the agent's key requests and the key its pages get while its wall clock is
# set back and forward, its MC goes down and an address comes and goes, in a network namespace of
# its own; writes docs/day.csv and docs/day.png (DAY_SECONDS to shorten it, 420 at least).
day: build bench-deps
	python3 bench/day.py --seconds $${DAY_SECONDS:-3600}

bench-deps:
	bash scripts/install-bench-deps

build:
	cmake --preset linux $(CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset linux -j $(JOBS)

build-windows:
	cmake --preset windows $(CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset windows -j $(JOBS)

# The asan tree is clang's: the tests and the fuzz targets under ASan+UBSan.
build-asan: fuzz-deps
	cmake --preset asan $(CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset asan -j $(JOBS)

build-tsan:
	cmake --preset tsan $(CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset tsan -j $(JOBS)

# Only the fuzz targets (and the library they test), in the asan tree.
build-fuzz: fuzz-deps
	cmake --preset asan $(CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build build-windows build-asan build-tsan build-fuzz
