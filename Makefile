# make        install missing Debian packages, build, fill dist/
# make run    the above, then start intro in dist/
# make test   build with sanitizers and run every test
# make check  the same build, then only the unit tests: the quick loop
# make bench  build and run the benchmarks
# make fuzz   build the fuzz targets with clang (run them from build/fuzz/fuzz)
# make test-repeat N=10 [STRESS=1] [CTEST_ARGS=...]  the whole suite N times
#             in a row (with every core kept busy by stress-ng), a line a run
# make web    the web edition in dist-web/ (emscripten); make serve serves it on 127.0.0.1
# make install [PREFIX=/usr/local] [DESTDIR=] [NO_WEB=1]  the programs in bin/, their
#             data files and the web edition in share/vexa, the recorder in lib/vexa
# make deb    a Debian package in $(BUILD)/deb/, checked by lintian

BUILD ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Package lists: build.txt and inbox.txt for the programs, the others for tests and tools.
packages = $(shell cat $(1) | sed 's/\#.*//' | tr -s ' \n' ' ')
BUILD_PACKAGES := $(call packages,tools/packages/build.txt tools/packages/inbox.txt)
# deb.txt only for make deb.
ALL_PACKAGES := $(call packages,$(filter-out tools/packages/deb.txt,$(wildcard tools/packages/*.txt)))

.PHONY: all deps deps-all deps-npm build run test check test-build test-tools test-repeat bench fuzz clean web web-deps serve install deb

# CMake's own makes print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

# Runs a configure or build step with its output in a log, shown when the step
# fails (or, around each warning, when the compiler warns): $(1) the command,
# $(2) the log's name.
define quietly
	@mkdir -p $(BUILD); log=$(BUILD)/$(2).log; \
	if ( $(1) ) > $$log 2>&1; then grep -E -B3 -A8 '^[^ ]+:[0-9]+:([0-9]+:)? warning:' $$log || true; \
	else cat $$log; echo "make: failed, the whole output is in $$log"; exit 1; fi
endef

all: build

# Installs whichever of the named packages are missing, apt's lines in a log
# (shown when apt fails). sudo clears the environment: env passes it on.
APT = $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get
define install_missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  mkdir -p $(BUILD); log=$(BUILD)/apt.log; \
	  echo "Installing $$(echo $$missing | wc -w) Debian packages and what they need (log: $$log)"; \
	  if ! ( $(APT) update -q && $(APT) install -y -q --no-install-recommends $$missing ) >> $$log 2>&1; then \
	    tail -n 30 $$log; echo "make: apt-get failed, the whole output is in $$log"; exit 1; fi; \
	fi
endef

deps:
	$(call install_missing,$(BUILD_PACKAGES))

deps-all:
	$(call install_missing,$(ALL_PACKAGES))

build: deps
	@echo "Building the programs into dist/ (log: $(BUILD)/release.log)"
	$(call quietly,cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF -DVEXA_DIST_DIR=$(CURDIR)/dist && cmake --build $(BUILD)/release -j $(JOBS),release)

run: build
	cd dist && ./intro

test-build: deps-all web-deps test-tools
	@echo "Building the tests with ASan and UBSan (log: $(BUILD)/test.log)"
	$(call quietly,cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_WEB=ON && cmake --build $(BUILD)/test -j $(JOBS),test)

test: test-build
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

# Every test labelled unit (ctest -L unit): in-process, no real time.
check: test-build
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS) -L unit

N ?= 10
test-repeat: test-build
	@cd $(BUILD)/test && stress=; \
	if [ -n "$(STRESS)" ]; then stress-ng --cpu $$(nproc) --quiet & stress=$$!; \
	  trap 'kill $$stress 2>/dev/null' EXIT; echo "stress-ng keeps $$(nproc) cores busy"; fi; \
	failed=0; for i in $$(seq 1 $(N)); do \
	  start=$$(date +%s); \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS) > repeat-$$i.log 2>&1 || failed=$$((failed + 1)); \
	  echo "run $$i of $(N): $$(grep -a 'tests passed' repeat-$$i.log), $$(( $$(date +%s) - start )) s" \
	    "$$(grep -a -A20 'The following tests FAILED' repeat-$$i.log | grep -a '^[[:space:]]*[0-9]* - ' | tr -s ' \n' ' ')"; \
	done; \
	echo "$$failed of $(N) runs failed (logs: $(BUILD)/test/repeat-*.log)"; [ $$failed = 0 ]

bench: deps-all
	@echo "Building the benchmarks (log: $(BUILD)/bench.log)"
	$(call quietly,cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF && cmake --build $(BUILD)/bench -j $(JOBS),bench)
	for b in $(BUILD)/bench/bench/*_bench; do $$b; done

fuzz: deps-all
	@echo "Building the fuzz targets into $(BUILD)/fuzz/fuzz (log: $(BUILD)/fuzz.log)"
	$(call quietly,CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF && cmake --build $(BUILD)/fuzz -j $(JOBS),fuzz)

# Only what the build put in dist/: the answer files (ART.VXA, DISTRO.VXA)
# that runs from there write stay, and so does the folder if they are there.
DIST_FILES := intro appform vexa-inbox intro1.da1 intro1.da2 intro1.da3 vpc_record.so
clean:
	rm -rf $(BUILD) dist-web
	rm -f $(addprefix dist/,$(DIST_FILES))
	@rmdir dist 2>/dev/null || true

# The web edition needs Debian's libopenmpt source (a deb-src entry for the
# Debian archive).
WEB_PACKAGES := $(call packages,tools/packages/web.txt)
DEB_SRC_LIST := /etc/apt/sources.list.d/vexa-deb-src.sources
SERVE_PORT ?= 8014

web-deps:
	$(call install_missing,$(WEB_PACKAGES))
	@if ! apt-get indextargets --format '$$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then \
	  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
	    | $(SUDO) tee $(DEB_SRC_LIST) >/dev/null && mkdir -p $(BUILD) && $(APT) update -q >> $(BUILD)/apt.log 2>&1; \
	fi

# The browser tests' tools: Chromium and puppeteer-core (from npm, which
# Debian's own Node brings as a package of its own).
test-tools: deps-all
	@command -v npm >/dev/null || $(MAKE) -s deps-npm
	@[ tests/web/node_modules/.package-lock.json -nt tests/web/package-lock.json ] || \
	  (log=$(abspath $(BUILD))/npm.log; echo "Installing puppeteer-core from npm (log: $$log)"; mkdir -p $(BUILD); \
	   cd tests/web && npm ci --no-audit --no-fund --ignore-scripts > $$log 2>&1 \
	   || { cat $$log; echo "make: npm ci failed, the whole output is in $$log"; exit 1; })

deps-npm:
	$(call install_missing,npm)

# The host's tools natively, then the same tree with emscripten (web_edition).
web: deps web-deps
	@echo "Building the web edition into dist-web/ (log: $(BUILD)/web.log)"
	$(call quietly,cmake -S . -B $(BUILD)/web -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF -DVEXA_WEB=ON -DVEXA_DIST_DIR=$(CURDIR)/$(BUILD)/web/dist -DVEXA_WEB_DIR=$(CURDIR)/dist-web -DVEXA_WEB_JOBS=$(JOBS) && cmake --build $(BUILD)/web -j $(JOBS) --target web_edition,web)

serve: web
	@echo "The web edition at http://127.0.0.1:$(SERVE_PORT)/ (Ctrl-C ends)"
	python3 -m http.server --bind 127.0.0.1 --directory dist-web $(SERVE_PORT)

PREFIX ?= /usr/local
install: build $(if $(NO_WEB),,web)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/release --prefix "$(PREFIX)"
	$(if $(NO_WEB),,DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/web --prefix "$(PREFIX)" --component web)

# The package is built from a copy of the source, so that nothing of this
# tree's builds goes in and the results stay in $(BUILD)/deb.
DEB_DIR := $(BUILD)/deb
deb: web-deps
	$(call install_missing,$(BUILD_PACKAGES) $(call packages,tools/packages/deb.txt))
	@rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/vexa
	@tar -c --exclude=./.git --exclude=./$(BUILD) --exclude=./build --exclude=./dist --exclude=./dist-web \
	  --exclude=node_modules . | tar -x -C $(DEB_DIR)/vexa
	@echo "Building the Debian package in $(DEB_DIR) (log: $(DEB_DIR)/build.log)"
	@if ! (cd $(DEB_DIR)/vexa && DEB_BUILD_OPTIONS=parallel=$(JOBS) dpkg-buildpackage -b -us -uc) > $(DEB_DIR)/build.log 2>&1; then \
	  grep -E -m 20 '(error|Error)[: ]' $(DEB_DIR)/build.log; echo "make: the package build failed, the whole output is in $(DEB_DIR)/build.log"; exit 1; fi
	@echo "lintian:"; lintian --fail-on error $(DEB_DIR)/*.changes && ls $(DEB_DIR)/*.deb
