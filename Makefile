BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps format fuzz

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tavro

test: build
	scripts/run-tests $(BUILD)

# By hand, not part of test: every fuzz target for FUZZ_SECONDS each (scripts/fuzz).
fuzz: deps
	scripts/fuzz

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
