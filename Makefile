# make          Release build; programs in build/bin/
# make check    installs missing Debian packages, builds with ASan+UBSan, runs every test
#               (plus the ThreadSanitizer tests and a short run of every fuzz target)
# make demo     runs portico in a lab namespace with a real FTP client to try
# make bench    the benchmark report
# make fuzz     every fuzz target for FUZZ_SECONDS (default 600)
# make install  the programs, their man pages and the service examples under
#               $(DESTDIR)$(PREFIX) (PREFIX=/usr/local by default)
# make man      the man pages again from the programs' --help (help2man)
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja
FUZZ_SECONDS ?= 600
PREFIX ?= /usr/local
DESTDIR ?=
# The build whose programs `make install` installs (the check installs its own).
KIT_BUILD ?= build/release
PROGRAMS = portico client tavrin session wirepeek

.PHONY: all release programs install man deps build-asan check-tsan build-fuzz check-fuzz check demo bench fuzz clean

all: release

release:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKIT_BIN_DIR=$(CURDIR)/build/bin
	cmake --build build/release -j $(JOBS)

# The five programs alone (Release), without the tests and benchmarks.
programs:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKIT_BIN_DIR=$(CURDIR)/build/bin
	cmake --build build/release -j $(JOBS) --target $(PROGRAMS) man_check

install:
	@if [ "$(KIT_BUILD)" = build/release ]; then $(MAKE) --no-print-directory programs; \
	 else cmake --build $(KIT_BUILD) -j $(JOBS) --target $(PROGRAMS) man_check; fi
	DESTDIR="$(DESTDIR)" cmake --install $(KIT_BUILD) --prefix "$(PREFIX)"

man: programs
	bash scripts/install-deps.sh man
	bash scripts/make-man.sh build/bin

deps:
	bash scripts/install-deps.sh

build-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKIT_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)

# Only the test programs that hold *Tsan* tests are built with ThreadSanitizer.
check-tsan:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIT_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target tsan_tests
	cd build/tsan && ctest --output-on-failure -L tsan -j $(JOBS)

build-fuzz:
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIT_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all

# The targets run side by side, one per core: each still gets its 15 s.
check-fuzz: build-fuzz
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh build/fuzz 15

check: deps build-asan check-tsan check-fuzz
	cd build/asan && ctest --output-on-failure -j $(JOBS)

fuzz: deps build-fuzz
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

demo: deps programs
	bash scripts/demo.sh

bench: release
	bash scripts/install-deps.sh bench
	bash bench/run.sh

clean:
	rm -rf build
