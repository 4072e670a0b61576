BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps format

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tavro

test: build
	scripts/run-tests $(BUILD)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
