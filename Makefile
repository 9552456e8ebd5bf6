# Quick start:
#   make run ARGS="--capabilities"   install dependencies, build the program only, run it
#   make test                        install dependencies, build, run every test
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program: the tests and benchmarks are built by `make build`/`make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrolane
	@./$(BUILD)/kestrolane $(ARGS)

test: build
	@scripts/run-tests $(BUILD)

fuzz: deps
	@scripts/run-fuzz

clean:
	rm -rf $(BUILD) build-fuzz
