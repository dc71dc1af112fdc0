# The everyday commands; README.md says what each does.
# CI=true selects the ci preset (warnings are errors); otherwise dev (ASan and UBSan).
PRESET     := $(if $(filter true,$(CI)),ci,dev)
JOBS       ?= $(shell nproc)
FUZZ_TIME  ?= 60
SERVER     := build/release/apps/server/hv-server

.PHONY: deps build test release run bench fuzz clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --parallel $(JOBS)

test: build
	ctest --preset $(PRESET)

release: deps
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS)

run: release
	@if [ -x $(SERVER) ]; then exec $(SERVER); else echo "hv-server 가 아직 없다"; fi

bench: release
	@set -e; for b in build/release/bench/bench_*; do \
	  if [ -x "$$b" ]; then echo "== $$b"; "$$b"; fi; \
	done

# Each target runs FUZZ_TIME seconds on its own corpus folder, kept between runs.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --parallel $(JOBS)
	@set -e; for f in $$(find build/fuzz -type f -perm -u+x -name 'fuzz_*' -not -path '*/CMakeFiles/*'); do \
	  corpus=build/fuzz/corpus/$$(basename $$f); mkdir -p $$corpus; \
	  echo "== $$f ($(FUZZ_TIME) s)"; $$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 $$corpus; \
	done

clean:
	rm -rf build compile_commands.json
