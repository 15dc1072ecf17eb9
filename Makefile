# SPDX-License-Identifier: GPL-3.0-or-later
# make run  - install what is missing, build, start the program
# make test - install what is missing, build, run the test suite
# make bench-ui - build and run the window's event-loop stall bench (offscreen)
.PHONY: all deps configure build run test bench bench-ui format format-check clean package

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

bench-ui: deps configure
	cmake --build --preset default --target bench_ui_stall
	QT_QPA_PLATFORM=offscreen ./build/bench/bench_ui_stall

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build

package: build
	cd build && cpack
