# make demo: install what is missing, build the module, run the quickstart (in memory and on disk).
# make test: install what is missing, build everything, run the C++ and the Python tests.
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -DVESKDB_BUILD_TESTS=ON -DPython_EXECUTABLE=$(shell command -v $(PYTHON))
RUN_PY = PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON)

.PHONY: setup build demo test test-cpp test-python bench clean

setup:
	@PYTHON=$(PYTHON) scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	@PYTHON=$(PYTHON) scripts/setup.sh
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: setup $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

demo: build
	@tmp=$$(mktemp -d) && \
	$(RUN_PY) examples/quickstart.py ":memory:" && \
	$(RUN_PY) examples/quickstart.py "$$tmp/quickstart" ; status=$$?; rm -rf "$$tmp"; exit $$status

test: build test-cpp test-python

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	$(RUN_PY) -m pytest -q tests/python

bench: build
	$(PYTHON) bench/run.py --build-dir $(CURDIR)/$(BUILD) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
