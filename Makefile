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

# Runs every fuzz target for FUZZ_SECONDS each, from a scratch corpus under build/fuzz/corpus that
# starts with the target's seeds (tests/fuzz/corpus/<target>, never written to) and with its
# dictionary (tests/fuzz/dict/<target>.dict) when it has one. Any sanitizer report, crash, leak or
# input slower than FUZZ_TIMEOUT seconds fails the run.
FUZZ_SECONDS ?= 10
FUZZ_TIMEOUT ?= 20
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fuzz: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	@set -e; for f in build/fuzz/fuzz_*; do \
	  [ -f "$$f" ] && [ -x "$$f" ] || continue; n=$$(basename $$f); c=build/fuzz/corpus/$$n; mkdir -p $$c; \
	  if [ -d tests/fuzz/corpus/$$n ]; then cp -R tests/fuzz/corpus/$$n/. $$c/; fi; \
	  d=; if [ -f tests/fuzz/dict/$$n.dict ]; then d=-dict=tests/fuzz/dict/$$n.dict; fi; \
	  echo "fuzzing $$n for $(FUZZ_SECONDS)s"; \
	  $(FUZZ_ENV) $$f -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_TIMEOUT) -print_final_stats=1 -artifact_prefix=build/fuzz/$$n- $$d $$c \
	    2>build/fuzz/$$n.log || { tail -50 build/fuzz/$$n.log; exit 1; }; \
	  grep -E '^#[0-9]+.*(DONE|INITED)' build/fuzz/$$n.log | tail -1; \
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
