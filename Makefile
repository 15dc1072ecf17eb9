# SPDX-License-Identifier: GPL-3.0-or-later
# make run  - install what is missing, build, start the program
# make test - install what is missing, build, run the test suite
# make bench-ui - build and run the window's event-loop stall bench (offscreen)
# make check-tree - check the source tree's layout rules (scripts/check-tree.sh)
.PHONY: all deps configure build run test bench bench-ui check-tree format format-check clean package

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

check-tree:
	bash scripts/check-tree.sh

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build

package: build
	cd build && cpack
