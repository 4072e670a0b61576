BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps format fuzz bench

deps:
	scripts/install-deps

# The compile runs at a low priority, so tests running beside it on the machine keep their pace.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	nice -n 10 cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tavro

test: build
	scripts/run-tests $(BUILD)

# By hand, not part of test: every fuzz target for FUZZ_SECONDS each (scripts/fuzz).
fuzz: deps
	scripts/fuzz

# Figures against OpenSSH's tools and the bare web engine (bench/README.md); not part of test.
bench: build
	JOBS=$(JOBS) bench/run $(BUILD)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
	[ -d ui/node_modules ] || npm --prefix ui ci
	npm --prefix ui run format
