# make demo: install what is missing, build the module, run the quickstart (in memory and on disk).
# make test: install what is missing, build everything, run the C++ and the Python tests.
# Python packages live in the project's virtual environment .venv, created by scripts/setup.sh
# with $(PYTHON) (default python3).
PYTHON ?= python3
VENV = $(CURDIR)/.venv
VENV_PYTHON = $(VENV)/bin/python
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -DVESKDB_BUILD_TESTS=ON -DPython_EXECUTABLE=$(VENV_PYTHON)
# The environment's bin comes first so that a cmake installed there wins over an older system one.
export PATH := $(VENV)/bin:$(PATH)
RUN_PY = PYTHONPATH=$(CURDIR)/$(BUILD) $(VENV_PYTHON)

.PHONY: setup configure build build-module demo test test-cpp test-python bench clean

setup:
	@PYTHON=$(PYTHON) scripts/setup.sh

# Configures once; later runs only rebuild what changed.
configure: setup
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build-module: configure
	@cmake --build $(BUILD) -j $(JOBS) --target veskdb -- --no-print-directory

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

demo: build-module
	@tmp=$$(mktemp -d) && \
	$(RUN_PY) examples/quickstart.py ":memory:" && \
	$(RUN_PY) examples/quickstart.py "$$tmp/quickstart" ; status=$$?; rm -rf "$$tmp"; exit $$status

test: build test-cpp test-python

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	$(RUN_PY) -m pytest -q tests/python

bench: build
	$(VENV_PYTHON) bench/run.py --build-dir $(CURDIR)/$(BUILD) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
