SHELL := /bin/bash
.DEFAULT_GOAL := run
.PHONY: setup site relay release test-build run run-pg test desktop bench package fuzz mutation

JOBS ?= $(shell scripts/build-jobs)

# What building and running the relay with its site needs; the targets below add their own.
setup:
	@scripts/setup run

site: setup
	@npm run --silent build

# The optimised relay alone: all that `make run` builds, without the desktop's libraries.
relay: site
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPAIRLOOM_DESKTOP=OFF \
	  -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build/release --target pairloom-relay -j$(JOBS)

# Optimised binaries for running and measuring (the tests build in build/test).
release: site
	@scripts/setup desktop
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPAIRLOOM_DESKTOP=ON \
	  -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build/release --target pairloom pairloom-relay -j$(JOBS)

# The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer.
test-build: site
	@scripts/setup test
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DPAIRLOOM_SANITIZE=ON >/dev/null
	@cmake --build build/test -j$(JOBS)

run: relay
	@scripts/run-relay

# Two relay processes on one local PostgreSQL cluster in var/postgres (see the README).
run-pg: release
	@scripts/setup postgres
	@scripts/run-postgres

test: test-build
	npm run --silent typecheck
	npm run --silent test:unit
	ctest --test-dir build/test --output-on-failure -j2
	PAIRLOOM_BIN=$(CURDIR)/build/test/bin npm run --silent test:system
	# The relay's protocol and agent-service tests once more on PostgreSQL.
	PAIRLOOM_BIN=$(CURDIR)/build/test/bin npm run --silent test:system:postgres
	src/relay/fuzz/run 6
	scripts/test-package

# The Debian package, in build/package/. DOWNLOAD=1 also offers it for download on the site.
package: setup
	@scripts/setup package
	@scripts/package

# The relay's fuzz targets, each for FUZZ_SECONDS (build/fuzz, clang with libFuzzer).
FUZZ_SECONDS ?= 600
fuzz: setup
	@scripts/setup fuzz
	src/relay/fuzz/run $(FUZZ_SECONDS)

desktop: release
	build/release/bin/pairloom --relay ws://127.0.0.1:8080/relay

bench: release
	@scripts/setup test
	@scripts/bench

# Which small changes to one client module its unit tests miss: make mutation MODULE=src/client/dm.ts
mutation: setup
	@scripts/mutation $(MODULE)
