# make          Release build; programs in build/bin/
# make check    installs missing Debian packages, builds with ASan+UBSan, runs every test
# make demo     runs portico in a lab namespace with a real FTP client to try
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: all release check check-tsan deps demo bench fuzz clean

all: release

release:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKIT_BIN_DIR=$(CURDIR)/build/bin
	cmake --build build/release -j $(JOBS)

deps:
	bash scripts/install-deps.sh

build-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKIT_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)

check-tsan:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIT_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -L tsan -j $(JOBS)

check: deps build-asan check-tsan
	cd build/asan && ctest --output-on-failure -j $(JOBS)

demo: deps release
	bash scripts/demo.sh

bench: deps release
	bash bench/run.sh

clean:
	rm -rf build
