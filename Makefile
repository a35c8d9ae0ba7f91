# The two commands a newcomer runs: `make demo` and `make test`.
# Everything else here is what those two need.

BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
FUZZ_TIME  ?= 40
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

PACKAGES := cmake make g++ clang clang-format libmbedtls-dev googletest libgtest-dev libgmock-dev \
            libbenchmark-dev faketime

.PHONY: all deps build build-san test test-plain test-san test-fuzz demo bench format clean

all: build

deps:
	@./tools/install-deps.sh $(PACKAGES)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

$(BUILD_SAN)/CMakeCache.txt:
	cmake -S . -B $(BUILD_SAN) $(CMAKE_ARGS) -DZENTU_SANITIZE=ON -DZENTU_BENCH=OFF

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-san: deps $(BUILD_SAN)/CMakeCache.txt
	cmake --build $(BUILD_SAN) -j $(JOBS)

test-plain: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-san: build-san
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) --output-on-failure

# Each fuzz target runs for FUZZ_TIME seconds in its own clang build, from its seed corpus (NAME:SEEDS);
# what it learns is kept in $(BUILD_FUZZ)/corpus/NAME.
FUZZ_TARGETS := zencalvane_parser_fuzz:zencalvane/fuzz/corpus \
                gwp_frame_fuzz:gwp/fuzz/corpus/gwp_frame_fuzz \
                msgqueue_piece_fuzz:biblzentu/fuzz/corpus/msgqueue_piece_fuzz \
                kr_inifile_fuzz:krpr/fuzz/corpus/kr_inifile_fuzz \
                nbibllog_fuzz:basico/fuzz/corpus/nbibllog_fuzz \
                audit_mascara_fuzz:basico/fuzz/corpus/audit_mascara_fuzz \
                tabelas_fuzz:zencalvane/fuzz/corpus/tabelas_fuzz \
                chip_fuzz:zencalvane/fuzz/corpus/chip_fuzz \
                pdv_corpo_fuzz:zencalvane/fuzz/corpus/pdv_corpo_fuzz \
                chaves_fuzz:zencalvane/fuzz/corpus/chaves_fuzz

$(BUILD_FUZZ)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTU_FUZZ=ON -DZENTU_BENCH=OFF

test-fuzz: deps $(BUILD_FUZZ)/CMakeCache.txt
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	@set -e; for t in $(FUZZ_TARGETS); do \
	  name=$${t%%:*}; seeds=$${t#*:}; \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$name; \
	  echo "== $$name ($(FUZZ_TIME) s)"; \
	  $(BUILD_FUZZ)/$$name -max_total_time=$(FUZZ_TIME) -rss_limit_mb=2048 $(BUILD_FUZZ)/corpus/$$name $$seeds; \
	done

test: test-plain test-san test-fuzz

demo: build
	@./tools/demo.sh $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
