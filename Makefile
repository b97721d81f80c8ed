# Set-up and entry points. `make demo` runs the main job, `make test` the tests.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PACKAGES := cmake ninja-build g++ libboost-dev libssl-dev libsqlite3-dev libgtest-dev libbenchmark-dev
# Only the clang presets (sanitizers, fuzzing) need these.
CLANG_PACKAGES := clang libclang-rt-14-dev
CI_FLAGS := $(if $(CI),-DVYL_WERROR=ON,)

.PHONY: deps deps-clang build test test-sanitize test-tsan fuzz bench bench-smoke demo clean FORCE

# Installs the Debian packages of $(1) that are missing (as root), or names them and fails.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing packages:$$missing (run as root to install them)"; exit 1; fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

deps-clang: deps
	$(call install_missing,$(CLANG_PACKAGES))

# A preset is configured once; after that Ninja re-runs CMake itself when a CMake file or a globbed
# folder changes. CI configures every time, so that its flags always apply.
build/%/build.ninja: $(if $(CI),FORCE)
	cmake --preset $* $(CI_FLAGS) >/dev/null
build/default/build.ninja: | deps
build/sanitize/build.ninja build/tsan/build.ninja build/fuzz/build.ninja: | deps-clang

build: build/default/build.ninja
	cmake --build build/default -j $(JOBS)

test: build
	ctest --test-dir build/default -j $(JOBS) --output-on-failure

test-sanitize: build/sanitize/build.ninja
	cmake --build build/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/sanitize -j $(JOBS) --output-on-failure

test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build/tsan -j $(JOBS) --output-on-failure

# Runs every fuzz target for FUZZ_SECONDS each.
FUZZ_SECONDS ?= 10
fuzz: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	@set -e; for f in build/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; n=$$(basename $$f); mkdir -p build/fuzz/corpus/$$n; \
	  echo "fuzzing $$n for $(FUZZ_SECONDS)s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 build/fuzz/corpus/$$n 2>build/fuzz/$$n.log \
	    || { tail -50 build/fuzz/$$n.log; exit 1; }; \
	done

# Every benchmark; a benchmark that reports an error fails the target. bench-smoke runs each once,
# briefly (CI).
BENCH_MIN_TIME ?= 0.2
bench: build
	@for b in build/default/bench_*; do [ -x "$$b" ] || continue; \
	  $$b --benchmark_min_time=$(BENCH_MIN_TIME) 2>&1 | tee $$b.log; \
	  [ $${PIPESTATUS[0]} = 0 ] || { echo "$$b failed"; exit 1; }; \
	  ! grep -q "ERROR OCCURRED" $$b.log || { echo "$$b reported an error"; exit 1; }; \
	done

bench-smoke: build
	@$(MAKE) --no-print-directory bench BENCH_MIN_TIME=0.001

# Builds only what the demo runs.
demo: build/default/build.ninja
	cmake --build build/default -j $(JOBS) --target vylsim
	build/default/vylsim demo

clean:
	rm -rf build
