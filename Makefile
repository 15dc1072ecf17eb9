# SPDX-License-Identifier: GPL-3.0-or-later
# make run  - install what is missing, build, start the program
# make test - install what is missing, build, run the test suite
.PHONY: all deps configure build run test bench format format-check clean package

all: build

deps:
	bash scripts/install-deps.sh

configure:
	cmake --preset default

build: deps configure
	cmake --build --preset default

run: build
	./build/src/tilvane

test: build
	cd build && ctest --output-on-failure

bench: build
	./build/bench/bench_pixelate

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build

package: build
	cd build && cpack
