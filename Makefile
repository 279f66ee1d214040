# The two commands a newcomer needs: `make run` and `make test`. Both start by installing what
# the machine lacks (scripts/install-deps is quick when everything is present).
.PHONY: run test deps build build-windows build-asan test-linux test-asan clean

JOBS ?= $(shell nproc)

run: build
	bash scripts/run-demo

test: build build-windows build-asan
	ctest --preset linux -j $(JOBS)
	ctest --preset asan -j $(JOBS)

deps:
	bash scripts/install-deps

# The web server's speed and memory targets (bench/README.md); not part of `make test`.
.PHONY: bench bench-deps
bench: build bench-deps
	python3 bench/run_all.py

bench-deps:
	bash scripts/install-bench-deps

build: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS)

build-windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

clean:
	rm -rf build build-windows build-asan
