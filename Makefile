# The two commands a newcomer runs: `make demo` and `make test`.
# Everything else here is what those two need.

BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
FUZZ_TIME  ?= 60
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

# The parser fuzzer runs for a bounded time in its own clang build; its corpus grows in that folder.
$(BUILD_FUZZ)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTU_FUZZ=ON -DZENTU_BENCH=OFF

test-fuzz: deps $(BUILD_FUZZ)/CMakeCache.txt
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target zencalvane_parser_fuzz
	mkdir -p $(BUILD_FUZZ)/corpus/parser
	$(BUILD_FUZZ)/zencalvane_parser_fuzz -max_total_time=$(FUZZ_TIME) -rss_limit_mb=2048 \
	  $(BUILD_FUZZ)/corpus/parser zencalvane/fuzz/corpus

test: test-plain test-san test-fuzz

demo: build
	@./tools/demo.sh $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
