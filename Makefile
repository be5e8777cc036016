# Set-up and everyday commands. Each target installs the Debian packages it lacks, configures and builds.
BUILD ?= build
ASAN_BUILD ?= build-asan
PACKAGES := g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
            libasound2-dev libsndfile1-dev nlohmann-json3-dev libcli11-dev \
            pipewire pipewire-bin pipewire-alsa wireplumber dbus-daemon alsa-utils python3-numpy
JOBS ?= $(shell nproc)

.PHONY: all deps build play test test-asan bench clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" != 0 ]; then echo "Run as root to install:$$missing" >&2; exit 1; fi; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

play: build
	./$(BUILD)/q3player

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_SANITIZE=ON

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DQ3_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	./$(BUILD)/q3bench
	python3 bench/compare_midi.py --q3 ./$(BUILD)/q3 --similarity

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
