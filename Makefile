# The two commands a new machine needs:
#   make run   installs dependencies, builds, runs the main job
#   make test  installs dependencies, builds, runs every test with CTest
.PHONY: deps configure build test run asan-test tsan-test bench clean

JOBS ?= $(shell nproc)

deps:
	scripts/install-deps

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

run: build
	./build/default/vadarediz --help

asan-test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan-test: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: build
	scripts/run-bench

clean:
	rm -rf build
