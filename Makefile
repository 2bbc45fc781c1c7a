BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test bench run clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@[ -s tests/fixtures/astronaut.png ] || scripts/fetch-fixtures
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

run: build

clean:
	rm -rf $(BUILD)
