# The whole set-up: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
DIR ?= sites/default
PORT ?= 8080
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test run bench clean

all: build

bootstrap:
	@./scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	@PORT="$(PORT)" ./scripts/run "$(BUILD)" "$(DIR)"

bench: build
	@if [ -x bench/run ]; then bench/run "$(BUILD)"; else echo "no benchmarks yet"; fi

clean:
	@rm -rf $(BUILD)
