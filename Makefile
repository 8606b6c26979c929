# Two commands: `make demo` shows the system running, `make check` builds everything
# with warnings as errors and sanitizers and runs every test.
JOBS ?= $(shell nproc)
# The control devices admit administrators: zarvomt runs as root.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# The demo's machine and fabric are the build tree's defaults.
SIMCTL := build-demo/platform/sim/simctl
ZARVOMT := $(SUDO) build-demo/src/cmds/zarvomt/zarvomt
DEMO_FABRIC := build-demo/fabrics/default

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
	$(SIMCTL) selftest
	@# A machine or simsan left running by an earlier demo goes down first; with none running
	@# there is nothing to stop.
	@$(SIMCTL) shutdown >/dev/null 2>&1 || true
	@$(SIMCTL) fabric stop >/dev/null 2>&1 || true
	rm -rf build-demo/machines/default $(DEMO_FABRIC)
	$(SIMCTL) fabric create
	$(SIMCTL) machine create --mpio
	$(SIMCTL) boot
	$(SIMCTL) status
	$(SUDO) build-demo/tests/cmds/zarvomt/zarvomt_seed_lams
	@# The paths come up after boot: poll (at most 60 s) until none is dead.
	@for i in $$(seq 1 60); do \
	    out=$$($(ZARVOMT) display dev=all 2>&1) && \
	    ! printf '%s' "$$out" | grep -q ' dead ' && break; sleep 1; done
	$(ZARVOMT) display dev=all
	@# The promise: the link from hba0-p0 to the Kalderion's port FA-1A-0, one of the four paths
	@# of harddisk0's volume, goes down, and I/O to harddisk0 goes on over the other three.
	$(SIMCTL) fault set --fabric $(DEMO_FABRIC) link hba0-p0 FA-1A-0
	$(SUDO) $(SIMCTL) io --disk 0
	@# That I/O found the path dead: poll (at most 30 s) until the display shows it.
	@for i in $$(seq 1 30); do \
	    $(ZARVOMT) display dev=harddisk0 2>&1 | grep -q ' dead ' && break; sleep 1; done
	$(ZARVOMT) display dev=harddisk0
	$(SIMCTL) fault clear --fabric $(DEMO_FABRIC) all
	$(SIMCTL) shutdown >/dev/null
	$(SIMCTL) fabric stop >/dev/null

clean:
	rm -rf build build-demo
