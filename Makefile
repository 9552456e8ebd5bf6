# Quick start:
#   make demo                        install dependencies, build the program only, plan the example deploy
#   make demo ARGS=--apply           the same, then deploy, redeploy and drift on a private engine (scripts/demo)
#   make run ARGS="--capabilities"   install dependencies, build the program only, run it
#   make test                        install dependencies, build, run every test (fuzz corpora replayed)
#   make fuzz                        build the sanitizer tree with clang, fuzz each target KL_FUZZ_SECONDS (10)
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run demo test fuzz clean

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

# The example template deployed (see scripts/demo); ARGS go to the script.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrolane
	@BUILD=$(BUILD) scripts/demo $(ARGS)

test: build
	@scripts/run-tests $(BUILD)

fuzz: deps
	@scripts/run-fuzz

clean:
	rm -rf $(BUILD) build-fuzz
