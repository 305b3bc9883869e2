# `make demo` and `make test` set up everything they need on a fresh machine.
PYTHON ?= python3
VENV := .venv
ASAN_VENV := .venv-asan
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_PACKAGES := libasio-dev nlohmann-json3-dev
SOURCES := $(shell find src stubs -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test test-asan bench bench-rpc bench-memory bench-setup soak system-deps fuzz fuzz-regression fuzz-deps clean

demo: $(VENV)/.installed
	$(VENV)/bin/python examples/quickstart.py
	$(VENV)/bin/python examples/server.py --demo
	$(VENV)/bin/python examples/async_client.py

test: $(VENV)/.installed
	$(VENV)/bin/python -m pytest -q

# The same tests against an AddressSanitizer + UndefinedBehaviorSanitizer build,
# less the type checks of the stubs: the checkers (compiled mypy, pyright on
# node) are not ours and gain nothing from the sanitizer preload.
test-asan: $(ASAN_VENV)/.installed
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONMALLOC=malloc \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	$(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider --ignore=tests/typing

# Benchmarks against thriftpy2 and thrift (and msgspec for serialization). The
# peers and Debian's thrift compiler are installed here only; the Apache thrift
# classes are generated from the benchmarks' IDL into build/bench-gen, and the
# RPC benchmark's native load generator and responder are built into build/bench.
# make bench keeps the figures in build/bench/results and draws docs/benchmarks.png.
# Pass options with BENCH_ARGS (serialize.py), MEMORY_ARGS (memory.py) and
# RPC_ARGS (rpc.py), e.g.
# make bench BENCH_ARGS="--quick --filter Ping" MEMORY_ARGS=--quick RPC_ARGS=--quick
BENCH_TOOLS := build/bench/loadgen build/bench/responder

bench: bench-setup $(BENCH_TOOLS)
	$(VENV)/bin/python bench/serialize.py --gen-dir build/bench-gen --json build/bench/results/serialize.json $(BENCH_ARGS)
	$(VENV)/bin/python bench/memory.py $(MEMORY_ARGS)
	$(VENV)/bin/python bench/rpc.py --gen-dir build/bench-gen --json build/bench/results/rpc.json $(RPC_ARGS)
	$(VENV)/bin/python bench/plot.py build/bench/results/serialize.json build/bench/results/rpc.json -o docs/benchmarks.png

bench-rpc: bench-setup $(BENCH_TOOLS)
	$(VENV)/bin/python bench/rpc.py --gen-dir build/bench-gen $(RPC_ARGS)

bench-memory: $(VENV)/.installed
	$(VENV)/bin/python bench/memory.py $(MEMORY_ARGS)

bench-setup: $(VENV)/.installed
	$(VENV)/bin/python -m pip install -q thriftpy2 thrift msgspec matplotlib
	command -v thrift >/dev/null 2>&1 || \
	  { $(SUDO) apt-get update && $(SUDO) apt-get install -y thrift-compiler; }
	rm -rf build/bench-gen && mkdir -p build/bench-gen
	thrift --gen py -out build/bench-gen bench/bench.thrift
	thrift --gen py -out build/bench-gen bench/rpc.thrift

build/bench/%: bench/%.cpp bench/wire.hpp
	@mkdir -p $(@D)
	g++ -O2 -std=c++20 -Wall -Wextra -o $@ $<

# Coverage-guided fuzzing of the native decoders with libFuzzer, under
# AddressSanitizer and UndefinedBehaviorSanitizer (tests/fuzz/README.md).
# make fuzz FUZZ_SECONDS=N runs every target for N seconds, starting from its
# seeds in tests/fuzz/corpus/<target> and keeping what it finds in
# build/fuzz/corpus/<target>; make fuzz-regression runs each once over its seeds.
# The targets that need the Python host embed the interpreter, with vantrel
# built in from objects compiled for fuzzing.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := idl skip walk decode instance json rpc roundtrip
FUZZ_HOST_TARGETS := decode instance json rpc roundtrip
FUZZ_CXX := clang++-14
FUZZ_PYTHON_HOME := $(shell $(PYTHON) -c 'import sys; print(sys.base_prefix)')
# clang 14 cannot place -fsanitize=function's prologue data in a coroutine's
# split functions, so that one check is left out.
FUZZ_SANITIZE := -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
FUZZ_FLAGS := -std=c++20 -O1 -g -Isrc $(shell $(PYTHON)-config --includes) $(FUZZ_SANITIZE) \
  -DASIO_HAS_CO_AWAIT -DASIO_HAS_STD_COROUTINE -DASIO_HAS_STD_ALIGNED_ALLOC=1 -DVANTREL_VERSION='"0+fuzz"' \
  -DFUZZ_DIR='"$(CURDIR)/tests/fuzz"' -DFUZZ_PYTHON_HOME='"$(FUZZ_PYTHON_HOME)"'
FUZZ_PY_LIBS := $(shell $(PYTHON)-config --ldflags --embed)
fuzz_objects = $(patsubst src/%.cpp,build/fuzz/obj/%.o,$(wildcard $(1)))
FUZZ_CORE := $(call fuzz_objects,src/parser/*.cpp src/protocol/*.cpp)
FUZZ_NET := $(call fuzz_objects,src/net/*.cpp)
FUZZ_HOST := $(call fuzz_objects,src/python/*/*.cpp src/module.cpp)
FUZZ_RUN := -timeout=10 -rss_limit_mb=2048

fuzz: $(FUZZ_TARGETS:%=build/fuzz/%_fuzz)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t && \
	  echo "fuzz $$t: $(FUZZ_SECONDS) s" && \
	  build/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) $(FUZZ_RUN) -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/$$t- build/fuzz/corpus/$$t tests/fuzz/corpus/$$t 2>build/fuzz/$$t.log || \
	    { tail -60 build/fuzz/$$t.log; exit 1; }; \
	  grep -E '^(stat::number_of_executed_units|Done)' build/fuzz/$$t.log; \
	done

fuzz-regression: $(FUZZ_TARGETS:%=build/fuzz/%_fuzz)
	@for t in $(FUZZ_TARGETS); do \
	  build/fuzz/$${t}_fuzz -runs=0 $(FUZZ_RUN) tests/fuzz/corpus/$$t 2>build/fuzz/$$t-regression.log || \
	    { tail -60 build/fuzz/$$t-regression.log; exit 1; }; \
	  echo "fuzz-regression $$t: $$(ls tests/fuzz/corpus/$$t | wc -l) inputs passed"; \
	done

build/fuzz/obj/%.o: src/%.cpp $(wildcard src/*/*.hpp src/*/*/*.hpp) | fuzz-deps system-deps
	@mkdir -p $(@D)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -fsanitize=fuzzer-no-link -c -o $@ $<

build/fuzz/idl_fuzz build/fuzz/skip_fuzz: $(FUZZ_CORE)
build/fuzz/walk_fuzz: $(FUZZ_CORE) $(FUZZ_NET)
$(FUZZ_HOST_TARGETS:%=build/fuzz/%_fuzz): $(FUZZ_CORE) $(FUZZ_NET) $(FUZZ_HOST) tests/fuzz/python_host.hpp
$(FUZZ_HOST_TARGETS:%=build/fuzz/%_fuzz): FUZZ_LIBS = $(FUZZ_PY_LIBS)

build/fuzz/%_fuzz: tests/fuzz/%_fuzz.cpp | fuzz-deps system-deps
	$(FUZZ_CXX) $(FUZZ_FLAGS) -fsanitize=fuzzer -o $@ $< $(filter %.o,$^) $(FUZZ_LIBS)

fuzz-deps:
	@command -v $(FUZZ_CXX) >/dev/null 2>&1 && dpkg -s libfuzzer-14-dev >/dev/null 2>&1 || \
	  { $(SUDO) apt-get update && $(SUDO) apt-get install -y clang-14 libfuzzer-14-dev; }

# A long mixed load on the server with faults injected (bench/soak.py); not
# part of `make test`. Pass options with SOAK_ARGS, e.g.
# make soak SOAK_ARGS="--calls 20000 --seconds 60"
soak: $(VENV)/.installed
	$(VENV)/bin/python bench/soak.py $(SOAK_ARGS)

system-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing$$missing"; \
	  $(SUDO) apt-get update && $(SUDO) apt-get install -y $$missing; \
	fi

# A virtual environment with the build backend, so rebuilds skip build isolation.
%/.venv-ready: pyproject.toml
	$(PYTHON) -m venv $*
	$*/bin/python -m pip install -q "scikit-build-core>=0.8" "cmake>=3.20" ninja "pytest>=7"
	touch $@

$(VENV)/.installed: $(VENV)/.venv-ready $(SOURCES) | system-deps
	$(VENV)/bin/python -m pip install -q --no-build-isolation -C build-dir=build/release ".[test]"
	touch $@

$(ASAN_VENV)/.installed: $(ASAN_VENV)/.venv-ready $(SOURCES) | system-deps
	$(ASAN_VENV)/bin/python -m pip install -q --no-build-isolation \
	  -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo \
	  -C cmake.define.VANTREL_SANITIZE=ON ".[test]"
	touch $@

clean:
	rm -rf build $(VENV) $(ASAN_VENV)
