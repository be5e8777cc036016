# Set-up and everyday commands. Each target installs the Debian packages it lacks, configures and builds.
BUILD ?= build
ASAN_BUILD ?= build-asan
WIN32_BUILD ?= build-win32
WIN64_BUILD ?= build-win64
PACKAGES := g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
            libasound2-dev libsndfile1-dev nlohmann-json3-dev libcli11-dev liblzma-dev libebur128-dev \
            pipewire pipewire-bin pipewire-alsa pipewire-jack libjack-jackd2-dev wireplumber dbus-daemon \
            alsa-utils python3-numpy lv2-dev liblilv-dev lilv-utils sordi jalv libx11-dev dpf-source
# Ardour, whose headless tools (ardour7-lua, ardour7-export) load the LV2 plugin in a test; without
# its recommended extras.
PLUGIN_HOST_PACKAGES := ardour
# Cross-compilers for the Windows player (mingw-w64, win32 thread model).
WINDOWS_PACKAGES := g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32
# The 32-bit player under Wine's i386 loader in user-mode qemu (the kernel runs no 32-bit code).
# qemu-user comes from Debian's bookworm-backports (10.x): under bookworm's 7.2 most launches die
# in Wine's signal handling as the audio starts, and start-up takes a minute or more.
WIN32_RUN_PACKAGES := wine64 wine32:i386 pipewire-alsa:i386
QEMU_MIN_VERSION := 1:10
BACKPORTS_LIST := /etc/apt/sources.list.d/q3-bookworm-backports.list
JOBS ?= $(shell nproc)

.PHONY: check docs all deps windows-deps win32-run-deps build play test test-asan bench windows test-windows test-win32 size \
        lv2 install-lv2 plugins install-vst3 install-clap install-plugins clean fuzz fuzz-deps fuzz-build fuzz-coverage fuzz-seeds soak web web-deps browser-deps serve-web test-web web-size \
        measure-song gm-compare examples

all: build

# Package installation, written once. install_missing PACKAGES[,APT OPTIONS[,COMMAND FIRST]]
# installs those of the Debian packages that are not installed yet (the command runs first, as
# root, when anything is missing); apt_install OPTIONS PACKAGES installs unconditionally.
APT_GET := DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300
define apt_install
	$(APT_GET) update -qq && $(APT_GET) install -y -qq $(1) $(2)
endef
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" != 0 ]; then echo "Run as root to install:$$missing" >&2; exit 1; fi; \
	  $(3) true; \
	  $(call apt_install,$(2),$$missing); \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))
	$(call install_missing,$(PLUGIN_HOST_PACKAGES),--no-install-recommends)

windows-deps:
	$(call install_missing,$(WINDOWS_PACKAGES))

# Multiarch: wine32 needs the i386 architecture, and may upgrade amd64 libraries to the mirror's
# versions (both halves must match).
win32-run-deps:
	$(call install_missing,$(WIN32_RUN_PACKAGES),--no-install-recommends,dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386;)
	@version=$$(dpkg-query -W -f='$${Version}' qemu-user 2>/dev/null); \
	if [ -z "$$version" ] || dpkg --compare-versions "$$version" lt $(QEMU_MIN_VERSION); then \
	  echo "Installing: qemu-user from bookworm-backports"; \
	  if [ "$$(id -u)" = 0 ] && ! grep -rqs '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then \
	    echo 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main' \
	      > $(BACKPORTS_LIST); \
	  fi; \
	  if [ "$$(id -u)" != 0 ]; then echo "Run as root to install qemu-user from bookworm-backports" >&2; exit 1; fi; \
	  $(call apt_install,--no-install-recommends -t bookworm-backports,qemu-user); \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The everyday loop while changing code: configure when needed, build, run the tests that need no
# sound server (no package installs, no browser, no Wine). CHECK=REGEX runs only matching tests.
check:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release || \
	  { echo "Configuring failed: 'make deps' (as root) installs the packages the build needs" >&2; exit 1; }
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE sandbox $(if $(CHECK),-R '$(CHECK)')

play: build
	./$(BUILD)/q3player

# The LV2 instrument plugin: the bundle $(BUILD)/q3.lv2, and a copy of it in ~/.lv2 for the hosts.
lv2: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target q3lv2

install-lv2: lv2
	mkdir -p $(HOME)/.lv2
	rm -rf $(HOME)/.lv2/q3.lv2
	cp -rL $(BUILD)/q3.lv2 $(HOME)/.lv2/

# The same instrument as VST3 (the bundle $(BUILD)/q3.vst3) and CLAP ($(BUILD)/q3.clap), copied
# into the user's folders where hosts look for them (~/.vst3, ~/.clap); no root needed.
plugins: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target q3lv2 q3vst3 q3clap

install-vst3: plugins
	mkdir -p $(HOME)/.vst3
	rm -rf $(HOME)/.vst3/q3.vst3
	cp -rL $(BUILD)/q3.vst3 $(HOME)/.vst3/

install-clap: plugins
	mkdir -p $(HOME)/.clap
	rm -f $(HOME)/.clap/q3.clap
	cp -L $(BUILD)/q3.clap $(HOME)/.clap/

install-plugins: install-lv2 install-vst3 install-clap

# The sound guide: tables from the patch codec's field list, audio examples and plots in docs/media/.
# Not part of `make test`.
docs: deps $(BUILD)/build.ninja
	$(call install_missing,python3-matplotlib python3-numpy)
	cmake --build $(BUILD) -j $(JOBS) --target q3 q3fields
	/usr/bin/python3 docs/make_docs.py $(BUILD)

# Every test, then the web player in a browser and the Windows player played under Wine (each
# installed when missing).
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-web
	$(MAKE) test-windows

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_SANITIZE=ON

# The unit tests under the sanitizers; the render checksums (whole songs, checked in the normal
# build) are left out for time.
test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -E '^Fixtures/RenderChecksum'

# Benchmarks, the headline figures (song's real-time factor, 64 heavy voices' share of a core) and
# the comparison with the peers; BENCH_CALLGRIND=1 adds instruction counts (tens of minutes). The
# benchmarks are switched on for this run only, so that the next build of $(BUILD) leaves them out.
bench: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DQ3_BENCH=ON
	status=0; { cmake --build $(BUILD) -j $(JOBS) && \
	  ./$(BUILD)/q3bench --benchmark_out=$(BUILD)/bench.json --benchmark_out_format=json && echo && \
	  python3 bench/headline.py $(BUILD)/bench.json $(if $(BENCH_CALLGRIND),--callgrind ./$(BUILD)/q3) && \
	  python3 bench/compare_midi.py --q3 ./$(BUILD)/q3 --similarity \
	  $(if $(BENCH_CALLGRIND),&& python3 bench/compare_midi.py --q3 ./$(BUILD)/q3 --callgrind); } || status=$$?; \
	cmake -S . -B $(BUILD) -DQ3_BENCH=OFF > /dev/null; exit $$status

# General MIDI against the reference: q3's built-in bank and FluidSynth with the FluidR3 soundfont,
# program by program, note by note of the kit, controller cases and the corpus of bench/MIDI_FILES.md
# (bench/gm_reference.py; GM_COMPARE_ARGS passes options, e.g. --only sweep).
gm-compare: deps $(BUILD)/build.ninja
	$(call install_missing,fluidsynth fluid-soundfont-gm openttd-openmsx python3-numpy libebur128-1)
	cmake --build $(BUILD) -j $(JOBS) --target q3
	/usr/bin/python3 bench/gm_reference.py --q3 ./$(BUILD)/q3 $(GM_COMPARE_ARGS)

# q3player.exe for 32-bit Windows ($(WIN32_BUILD)) and for 64-bit Windows ($(WIN64_BUILD)),
# cross-compiled; the packed song's source comes from the native build's tools.
$(BUILD)/PackedSong.cpp $(BUILD)/q3exepack: | $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target q3packedsong q3exepack

$(WIN32_BUILD)/build.ninja: | windows-deps $(BUILD)/PackedSong.cpp $(BUILD)/q3exepack
	cmake -S . -B $(WIN32_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DQ3_PACKED_SONG_SOURCE=$(abspath $(BUILD))/PackedSong.cpp \
	  -DQ3_EXEPACK=$(abspath $(BUILD))/q3exepack

$(WIN64_BUILD)/build.ninja: | windows-deps $(BUILD)/PackedSong.cpp $(BUILD)/q3exepack
	cmake -S . -B $(WIN64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DQ3_PACKED_SONG_SOURCE=$(abspath $(BUILD))/PackedSong.cpp \
	  -DQ3_EXEPACK=$(abspath $(BUILD))/q3exepack

windows: windows-deps $(WIN32_BUILD)/build.ninja $(WIN64_BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target q3packedsong q3exepack
	cmake --build $(WIN32_BUILD) -j $(JOBS)
	cmake --build $(WIN64_BUILD) -j $(JOBS)
	@stat -c '%n: %s bytes' $(WIN32_BUILD)/q3player.exe $(WIN64_BUILD)/q3player.exe \
	  $(WIN32_BUILD)/q3player-unpacked.exe $(WIN64_BUILD)/q3player-unpacked.exe

# The example intro on libq3play (examples/intro): for Linux in $(BUILD)/intro (Xlib), for Windows
# in $(WIN32_BUILD)/intro.exe and $(WIN64_BUILD)/intro.exe (GDI). The native build is configured
# again so that it finds Xlib when this target just installed it.
examples: deps windows-deps $(BUILD)/build.ninja $(WIN32_BUILD)/build.ninja $(WIN64_BUILD)/build.ninja
	cmake -S . -B $(BUILD) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target q3intro
	cmake --build $(WIN32_BUILD) -j $(JOBS) --target q3intro
	cmake --build $(WIN64_BUILD) -j $(JOBS) --target q3intro
	@stat -c '%n: %s bytes' $(BUILD)/intro $(WIN32_BUILD)/intro.exe $(WIN64_BUILD)/intro.exe

# What the embedded song reaches (the units and modes its players carry); each player program's
# sections and the packed song's share, against the size each should keep to, and its bytes per
# unit and function (packed: what each unit costs in the packed program); then what libq3play
# adds to an empty C program (bench/libsize), for each build.
size: build windows
	@echo "What the embedded song reaches, which its players carry (q3 info --sizes):"
	@$(BUILD)/q3 info --sizes $(BUILD)/song.img | sed -n '/^player /,/^validation/{/^validation/!p}'
	@/usr/bin/python3 tools/size/report.py --exepack $(BUILD)/q3exepack $(BUILD)/PackedSong.cpp \
	  $(WIN32_BUILD)/q3player.exe:40960 $(WIN64_BUILD)/q3player.exe:45056 $(BUILD)/q3player:65536
	@for b in $(BUILD) $(WIN32_BUILD) $(WIN64_BUILD); do \
	  cmake --build $$b -j $(JOBS) --target q3playsizeempty q3playsizepull q3playsizedevice \
	  q3playsizepullsong q3playsizedevicesong > /dev/null || exit 1; done
	@/usr/bin/python3 tools/size/library.py $(BUILD) $(WIN32_BUILD) $(WIN64_BUILD)

# Both builds, then the x86-64 player played under wine64 into the audio sandbox, and the x86-64
# library's pull test under wine64 (the whole song, bit for bit against q3 render).
test-windows: windows
	cmake --build $(BUILD) -j $(JOBS) --target q3
	bash tests/host/wine-playback-test $(WIN64_BUILD)/q3player.exe $(WIN64_BUILD)/presskey.exe $(BUILD)/q3
	bash tests/libq3play/wine-pull-test $(WIN64_BUILD)/q3playpulltest.exe $(BUILD)/q3 $(BUILD)/song.img

# The i686 player under qemu-i386 and Wine into the audio sandbox (the key presses come from the
# 64-bit helper), then the i686 library's pull test on the short sync-track song (the 64-bit run
# of test-windows pulls the whole embedded song). Start-up under emulation takes minutes.
test-win32: windows win32-run-deps
	cmake --build $(BUILD) -j $(JOBS) --target q3
	bash tests/host/wine-playback-test --win32 $(WIN32_BUILD)/q3player.exe $(WIN64_BUILD)/presskey.exe $(BUILD)/q3
	bash tests/libq3play/wine-pull-test --win32 $(WIN32_BUILD)/q3playpulltest.exe $(BUILD)/q3 $(BUILD)/song.img \
	  tests/libq3play/sync-track.json 2

# The web player: the player module (Emscripten) and its page in the static folder $(WEB_SITE);
# the embedded song's source comes from the native build. `make serve-web` serves it on
# 127.0.0.1 only; its test drives the system's Chromium from Node (driver from npm, no download).
WEB_BUILD ?= build-wasm
WEB_SITE ?= build-web
WEB_PORT ?= 8023

web-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="emscripten"

$(BUILD)/EmbeddedSong.cpp: | $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target q3embedded

$(BUILD)/GeneralMidiBank.cpp: | $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target q3gmbank

$(WEB_BUILD)/build.ninja: | web-deps $(BUILD)/EmbeddedSong.cpp $(BUILD)/GeneralMidiBank.cpp
	emcmake cmake -S web -B $(WEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQ3_EMBEDDED_SONG_SOURCE=$(abspath $(BUILD))/EmbeddedSong.cpp \
	  -DQ3_GM_BANK_SOURCE=$(abspath $(BUILD))/GeneralMidiBank.cpp -DQ3_WEB_DIR=$(abspath $(WEB_SITE))

web: web-deps $(WEB_BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target q3embedded q3gmbank
	cmake --build $(WEB_BUILD) -j $(JOBS)

serve-web: web
	@echo "q3 web player: http://127.0.0.1:$(WEB_PORT)/"
	python3 -m http.server --bind 127.0.0.1 --directory $(WEB_SITE) $(WEB_PORT)

# What a visit transfers: the page and what the first Play loads, raw, with gzip -9 and with brotli
# (-q 11); the worker and the compiler module load only for a MIDI file, a song file or a download.
WEB_FIRST_PLAY := index.html q3.js q3-module.js q3-worklet.js q3.wasm
WEB_LATER := q3-worker.js q3compile.wasm
web-size: web
	@$(MAKE) --no-print-directory deps PACKAGES="brotli"
	@cd $(WEB_SITE) && printf '%-16s %9s %9s %9s\n' file bytes gzip-9 brotli && \
	  for group in "$(WEB_FIRST_PLAY)" "$(WEB_LATER)"; do r=0; g=0; b=0; for f in $$group; do \
	    r1=$$(wc -c < $$f); g1=$$(gzip -9 -c $$f | wc -c); b1=$$(brotli -q 11 -c $$f | wc -c); \
	    printf '%-16s %9d %9d %9d\n' $$f $$r1 $$g1 $$b1; r=$$((r+r1)); g=$$((g+g1)); b=$$((b+b1)); done; \
	    printf '%-16s %9d %9d %9d\n\n' total $$r $$g $$b; done

browser-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="chromium"
	@command -v node >/dev/null && command -v npm >/dev/null || $(MAKE) --no-print-directory deps PACKAGES="nodejs npm"
	cd tests/web && npm ci --no-audit --no-fund

test-web: build web browser-deps
	node tests/web/browser-test.mjs $(WEB_SITE) $(BUILD)/q3 $(BUILD)/q3player $(BUILD)/song.img

# Fuzzing: clang's libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, in a build of
# its own. Each target runs FUZZ_TIME seconds from its seed corpus in fuzz/corpus/<target>, JOBS
# targets at a time; what it learns stays in $(FUZZ_BUILD)/corpus, its log in $(FUZZ_BUILD)/logs,
# crashes go to $(FUZZ_BUILD)/artifacts.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 30
FUZZ_TARGETS ?= $(shell ls fuzz/targets | sed 's/\.cpp$$//' | tr A-Z a-z)
FUZZ_FLAGS ?= -timeout=20 -rss_limit_mb=4096 -print_final_stats=1

fuzz-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="clang libclang-rt-14-dev"

$(FUZZ_BUILD)/build.ninja: | deps fuzz-deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++

fuzz-build: deps fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/artifacts $(FUZZ_BUILD)/logs
	@echo "fuzzing $(FUZZ_TARGETS): $(FUZZ_TIME) s each, $(JOBS) at a time"
	@printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(JOBS) -I{} sh -c '\
	  mkdir -p $(FUZZ_BUILD)/corpus/{}; \
	  if ./$(FUZZ_BUILD)/fuzz_{} $(FUZZ_FLAGS) $$(cat fuzz/flags/{} 2>/dev/null) -max_total_time=$(FUZZ_TIME) \
	       -artifact_prefix=$(FUZZ_BUILD)/artifacts/{}- $(FUZZ_BUILD)/corpus/{} fuzz/corpus/{} \
	       > $(FUZZ_BUILD)/logs/{}.log 2>&1; then \
	    echo "fuzz_{}: $$(grep -o "stat::number_of_executed_units: [0-9]*" $(FUZZ_BUILD)/logs/{}.log | sed "s/.*: //") runs, \
	$$(grep -o "cov: [0-9]* ft: [0-9]*" $(FUZZ_BUILD)/logs/{}.log | tail -1), no finding"; \
	  else echo "fuzz_{} FAILED:"; tail -60 $(FUZZ_BUILD)/logs/{}.log; exit 255; fi'

# Line coverage that each target's corpus (seeds and what fuzzing learnt) reaches in the code it
# tests, from a build with source-based coverage in $(FUZZ_COV_BUILD).
FUZZ_COV_BUILD ?= build-fuzz-cov
fuzz-coverage: deps fuzz-deps
	cmake -S fuzz -B $(FUZZ_COV_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQ3_FUZZ_COVERAGE=ON
	cmake --build $(FUZZ_COV_BUILD) -j $(JOBS)
	@bash fuzz/coverage.sh $(FUZZ_COV_BUILD) $(FUZZ_BUILD)/corpus $(FUZZ_TARGETS)

# Rewrites the seed corpora (the embedded song joins the image seeds, the repository's MIDI and
# song files the source seeds; the image seeds and the demo's image with its patch names are the
# info seeds). The names chunk seeds are small files kept as they are.
fuzz-seeds: build fuzz-build
	./$(FUZZ_BUILD)/q3fuzzseeds fuzz/corpus $(BUILD)/song.img
	cp tests/tools/fixtures/*.mid data/demo/demo.mid fuzz/corpus/midi/
	cp data/demo/demo.json fuzz/corpus/songjson/
	(cat data/quandelibrium.json; printf '\0'; cat data/patches/quandelibrium.json) > fuzz/corpus/songjson/quandelibrium
	cp fuzz/corpus/image/* fuzz/corpus/infosizes/
	./$(BUILD)/q3 compile data/demo/demo.json -o fuzz/corpus/infosizes/demo-named

# Soak: 10 minutes of q3player into the audio sandbox with every core loaded (SOAK_SECONDS to change;
# SOAK_PLAYER="q3 play SONG.img" for another player command).
SOAK_SECONDS ?= 600
soak: build
	@$(MAKE) --no-print-directory deps PACKAGES="stress-ng"
	SOAK_SECONDS=$(SOAK_SECONDS) BUILD=$(abspath $(BUILD)) bash bench/soak/run.sh $(SOAK_PLAYER)

# How the song sounds to a listener: loudness, true peak, clicks, the voice against the
# accompaniment and how well an offline recogniser understands the sung words (data/compose/measure.py).
MEASURE_PACKAGES := ffmpeg python3-numpy python3-scipy python3-pocketsphinx pocketsphinx-en-us espeak-ng
measure-song: deps $(BUILD)/build.ninja
	@$(MAKE) --no-print-directory deps PACKAGES="$(MEASURE_PACKAGES)"
	cmake --build $(BUILD) -j $(JOBS) --target q3
	/usr/bin/python3 data/compose/measure.py --build $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN32_BUILD) $(WIN64_BUILD) $(FUZZ_BUILD) $(FUZZ_COV_BUILD) $(WEB_BUILD) $(WEB_SITE)
