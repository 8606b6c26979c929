# Two commands: `make demo` shows the system running, `make check` builds everything
# with warnings as errors and sanitizers and runs every test.
JOBS ?= $(shell nproc)
# The control devices admit administrators: zarvomt runs as root.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: check demo deps build clean

deps:
	@scripts/deps

check: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: deps
	cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON
	cmake --build build-demo -j $(JOBS)
	build-demo/platform/sim/simctl selftest
	-build-demo/platform/sim/simctl shutdown >/dev/null 2>&1
	-build-demo/platform/sim/simctl fabric stop >/dev/null 2>&1
	rm -rf build-demo/machines/default build-demo/fabrics/default
	build-demo/platform/sim/simctl fabric create
	build-demo/platform/sim/simctl machine create --mpio
	build-demo/platform/sim/simctl boot
	build-demo/platform/sim/simctl status
	-$(SUDO) build-demo/tests/cmds/zarvomt/zarvomt_seed_lams
	@# The paths come up after boot: poll (at most 60 s) until none is dead.
	-@for i in $$(seq 1 60); do \
	    out=$$($(SUDO) build-demo/src/cmds/zarvomt/zarvomt display dev=all 2>&1) && \
	    ! printf '%s' "$$out" | grep -q ' dead ' && break; sleep 1; done
	-$(SUDO) build-demo/src/cmds/zarvomt/zarvomt display dev=all
	build-demo/platform/sim/simctl shutdown >/dev/null
	build-demo/platform/sim/simctl fabric stop >/dev/null

clean:
	rm -rf build build-demo
