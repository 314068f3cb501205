# The two commands a new machine needs:
#   make run   installs dependencies, builds, runs the main job
#   make test  installs dependencies, builds, runs every test with CTest
.PHONY: deps configure build test run asan-test tsan-test tsan-unit bench bench-overlay soak clean

JOBS ?= $(shell nproc)

deps:
	scripts/install-deps

# CMAKE_ARGS: extra cache settings, e.g. -DVZ_WERROR=ON (warnings as errors).
configure: deps
	cmake --preset default $(CMAKE_ARGS)

build: configure
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

# As root: the local demo network (development services and agents in
# network namespaces) until Ctrl-C; see tools/demo.
#
# Without root nothing is installed, configured or built: the check runs
# while this file is read, prints one line and turns on question mode (-q),
# in which make runs no recipe and exits 1 for the out-of-date phony goal.
ifneq ($(filter run,$(MAKECMDGOALS)),)
ifneq ($(shell id -u),0)
$(shell echo 'make run needs root: the demo network lives in network namespaces, which only root may make. Run it again as root.' >&2)
MAKEFLAGS += -q
endif
endif
# Only what the demo starts is built (the agent with its web UI, the
# development services, the demo driver), not the tests and benchmarks.
run: configure
	cmake --build --preset default -j $(JOBS) --target demo
	./build/default/tools/demo/demo

# The sanitizer presets run the unit tests only, so they build only those
# (the unit_tests target: their programs and what the programs start).
asan-test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target unit_tests
	ctest --preset asan -j $(JOBS)

# What ThreadSanitizer cannot see (asio's fences); see the file.
export TSAN_OPTIONS ?= suppressions=$(CURDIR)/cmake/tsan.supp

tsan-test: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target unit_tests
	ctest --preset tsan -j $(JOBS)

# The concurrent modules' unit tests under ThreadSanitizer (CI runs these;
# tsan-test builds and runs every unit test).
TSAN_TESTS = base/base_test \
  nexmesh2/pkgs/xmap/nexmesh2_pkgs_xmap_test \
  nexmesh2/pkgs/xpool/nexmesh2_pkgs_xpool_test \
  nexmesh2/mlog/nexmesh2_mlog_test \
  nexmesh2/daemon/engine/nexmesh2_daemon_engine_test \
  libp2p/muxer/yamux/libp2p_muxer_yamux_test \
  libp2p/transport/websocket/libp2p_transport_websocket_test \
  libp2p/transport/quic/libp2p_transport_quic_test

tsan-unit: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	set -e; for t in $(TSAN_TESTS); do echo "== tsan $$t"; ./build/tsan/$$t --gtest_brief=1; done

bench: build
	scripts/run-bench

# As root: throughput and latency through the overlay beside the raw veth,
# nebula and wireguard-go, in network namespaces the script makes and removes.
bench-overlay: configure
	cmake --build --preset default -j $(JOBS) --target overlaynode devprovider
	bench/overlay/overlay-bench

# As root: SOAK_SECONDS (default 30 minutes) of mixed traffic with members
# churning, failing when memory, thread or descriptor counts of the agents
# that stay up grow (tests/e2e/soak.cpp). Not part of `make test` or CI.
SOAK_SECONDS ?= 1800
SOAK_SAMPLE ?= 30
soak: configure
	cmake --build --preset default -j $(JOBS) --target soak
	./build/default/tests/e2e/soak --seconds $(SOAK_SECONDS) --sample $(SOAK_SAMPLE)

clean:
	rm -rf build
