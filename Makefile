# Two commands: `make demo` shows the system running, `make check` builds everything
# with warnings as errors and sanitizers and runs every test.
JOBS ?= $(shell nproc)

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
	build-demo/platform/sim/simctl machine create
	build-demo/platform/sim/simctl boot
	build-demo/platform/sim/simctl status
	build-demo/platform/sim/simctl shutdown
	build-demo/platform/sim/simctl fabric stop

clean:
	rm -rf build build-demo
