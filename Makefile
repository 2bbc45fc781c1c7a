# Thin front for the CMake build. `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
# The CMake build runs make inside make; its directory lines say nothing a user needs.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build test bench run clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/fetch-fixtures
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@set -e; found=0; for b in $(BUILD)/bench/*_bench; do \
	  [ -x "$$b" ] || continue; found=1; echo "== $$b"; "$$b"; done; \
	[ $$found = 1 ] || echo "no benchmarks built"

# The demo pipeline by default; PIPELINE=pipeline.yaml on a host with cameras. Builds only
# the programs that the pipelines start.
PIPELINE ?= demo/pipeline.yaml
RUN_TARGETS = tessark hollin drumet sabrel pellam clip-send clip-sink ingest-send
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	ULMAR_BUILD_DIR=$(abspath $(BUILD)) scripts/run-pipeline $(abspath $(PIPELINE))

clean:
	rm -rf $(BUILD)
