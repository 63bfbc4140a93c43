# The whole set-up: `make run` and `make test`. Both install what is missing first.
# `make install` puts the built application into the system (as root, asking through pkexec);
# `make uninstall` takes it out again.
BUILD ?= build
# One compile more than CPUs keeps them busy while another step links or waits on the disk.
# Tests likewise: some wait on time-outs of the programs they drive, one test more than CPUs
# fills those waits; more than that only crowds the CPUs, the suite being mostly computation.
JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))
DIR ?= sites/default
PORT ?= 8080
CMAKE_FLAGS ?=
BENCH ?= service
BENCH_ARGS ?=

.PHONY: all bootstrap configure build test run bench clean install uninstall

all: build

bootstrap:
	@./scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

run: build
	@PORT="$(PORT)" ./scripts/run "$(BUILD)" "$(DIR)"

install: build
	@./scripts/install install "$(BUILD)" $(if $(REPLACE),--replace)

uninstall:
	@./scripts/install uninstall

# BENCH=service (the service against nginx) or BENCH=app (the application against its service
# alone, its start and memory per site); BENCH_ARGS go to the script.
bench: build
	@case "$(BENCH)" in \
	  service) bench/run "$(BUILD)" $(BENCH_ARGS) ;; \
	  app) bench/app "$(BUILD)" $(BENCH_ARGS) ;; \
	  *) echo "BENCH is service or app" >&2; exit 2 ;; \
	esac

clean:
	@rm -rf $(BUILD)
