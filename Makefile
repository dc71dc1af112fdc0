# The everyday commands; README.md says what each does.
# CI=true selects the ci preset (warnings are errors); otherwise dev (ASan and UBSan).
PRESET     := $(if $(filter true,$(CI)),ci,dev)
# As many jobs as cores, but no more than the memory free now holds at JOB_MIB each: the largest
# compile under the sanitizers (the server's tests) peaks at 2.7 GB, a fleet-load file at 1.3 GB.
JOB_MIB    ?= 3500
JOBS       ?= $(shell c=$$(nproc); \
                m=$$(awk '/MemAvailable/ {print int($$2 / 1024 / $(JOB_MIB))}' /proc/meminfo); \
                echo $$(( m < 1 ? 1 : m < c ? m : c )))
FUZZ_TIME  ?= 60
FUZZ_CXX   ?= clang++-19
# the symbolizer beside that clang (llvm-19's), so reports name functions and lines
FUZZ_SYMBOLIZER ?= $(shell $(FUZZ_CXX) -print-prog-name=llvm-symbolizer)
SERVER     := build/release/apps/server/hv-server

.PHONY: deps build test ocr release run bench fuzz tsan format format-check clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --parallel $(JOBS)

test: build
	ctest --preset $(PRESET)

# The kiosk's screens read back by OCR (tesseract with its Korean data), left out of `test`;
# the X server fixture starts with it.
ocr: build
	ctest --test-dir build/$(PRESET) -L 'hv_kiosk_ocr' --output-on-failure

release: deps
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS)

# Builds only the server, not the tests and benchmarks the release tree also holds.
run: deps
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS) --target hv-server
	exec $(SERVER)

# Every benchmark run the build lists (build/release/bench/benches.txt, one command a line), each
# to its end; the benches that draw windows start an Xvfb of their own when DISPLAY is unset.
# Exit 3 of a bench marks a missed goal; the target fails when any bench missed or failed.
BENCHES    := build/release/bench/benches.txt
bench: release
	@[ -s $(BENCHES) ] || { echo "no benchmark runs listed in $(BENCHES)" >&2; exit 1; }
	@missed=; failed=; while IFS= read -r run; do \
	  echo "== $$run"; sh -c "$$run" < /dev/null; code=$$?; \
	  if [ $$code -eq 3 ]; then missed="$$missed\n  $$run"; \
	  elif [ $$code -ne 0 ]; then failed="$$failed\n  $$run (exit $$code)"; fi; \
	done < $(BENCHES); \
	[ -z "$$missed" ] || printf "missed a goal:$$missed\n" >&2; \
	[ -z "$$failed" ] || printf "failed:$$failed\n" >&2; \
	[ -z "$$missed$$failed" ]

# Each target runs FUZZ_TIME seconds on its own corpus folder, kept between runs.
fuzz: deps
	cmake --preset fuzz -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	@# Only the fuzz programs and what they link: the rest of the tree is not built with clang.
	cmake --build --preset fuzz --parallel $(JOBS) --target \
	  $$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): .*/\1/p' | sort -u)
	@set -e; targets=$$(find build/fuzz -type f -perm -u+x -name 'fuzz_*' -not -path '*/CMakeFiles/*'); \
	[ -n "$$targets" ] || echo "no fuzz_* targets built"; \
	for f in $$targets; do \
	  corpus=build/fuzz/corpus/$$(basename $$f); mkdir -p $$corpus; \
	  echo "== $$f ($(FUZZ_TIME) s)"; \
	  ASAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER) UBSAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER) \
	    $$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 $$corpus; \
	done

# The threaded tests (server, async, net, operator client, launcher, agent, monitor feed, kiosk
# core, http, json, platform) under ThreadSanitizer, built alone with the programs they start.
# g++ 12's runtime finds the memory it wants for its shadow taken when the kernel randomises
# mmap with more than 28 bits (newer kernels use 32); there setarch -R turns randomisation off,
# for the build's test listing and for the run.
TSAN_RUN   := $(if $(shell [ "$$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ] && echo y),setarch $$(uname -m) -R)
TSAN_LABELS := server|async|net|client|launcher_core|agent_core|monitor_feed|kiosk_core|http|json|platform
# Every process that reports, the programs a test starts among them, writes tsan.<pid> here: a
# program's report fails the run even when the test that started it passes. Open to every
# account, for the children a test runs as another user.
TSAN_REPORTS := $(CURDIR)/build/tsan/reports

tsan: deps
	cmake --preset tsan
	@# A test's link waits for the programs it starts, so naming the tests builds those too.
	$(TSAN_RUN) cmake --build --preset tsan --parallel $(JOBS) --target \
	  $$(ninja -C build/tsan -t targets all | sed -En 's/^(hv_($(TSAN_LABELS))[a-z_]*_test): .*/\1/p' | sort -u)
	rm -rf $(TSAN_REPORTS)
	mkdir -p -m 1777 $(TSAN_REPORTS)
	@status=0; \
	TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/tsan" $(TSAN_RUN) ctest --preset tsan -L '^hv_($(TSAN_LABELS))' || status=$$?; \
	reports=$$(find $(TSAN_REPORTS) -type f -name 'tsan.*' | sort); \
	if [ -n "$$reports" ]; then \
	  for r in $$reports; do echo "== $$r"; cat "$$r"; done; \
	  echo "ThreadSanitizer reported in $$(echo "$$reports" | wc -l) processes:"; echo "$$reports"; \
	  exit 1; \
	fi; \
	exit $$status

# clang-format 14 (Debian 12's) over every C++ file git knows; .ci/run checks the result.
CXX_FILES  = git ls-files -z -- '*.cpp' '*.hpp'
format: deps
	$(CXX_FILES) | xargs -0 clang-format-14 -i

format-check: deps
	$(CXX_FILES) | xargs -0 clang-format-14 --dry-run -Werror

clean:
	rm -rf build compile_commands.json
