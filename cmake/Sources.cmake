# The engine's sources and the float flags, described once for every build that compiles them:
# the native build, the players (Linux and Windows), the web modules and the fuzz build.
# Set Q3_ROOT to the repository's root before including this file.

# The synthesizer computes in exact single precision: no contraction into FMA, no fast-math.
# Bit-identical renders across builds and platforms rest on these.
set(Q3_FLOAT_FLAGS -ffp-contract=off -fno-fast-math)
set(Q3_WARNING_FLAGS -Wall -Wextra)

# Layers, lowest first.
file(GLOB Q3_BASE_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/base/*.cpp)
file(GLOB Q3_SYNTH_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/synth/*.cpp ${Q3_ROOT}/synth/voice/*.cpp
  ${Q3_ROOT}/synth/effects/*.cpp ${Q3_ROOT}/synth/speech/*.cpp)
file(GLOB Q3_PLAYER_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/player/*.cpp)
# The output's ring and feeding thread (POSIX threads); the device layers are apart.
file(GLOB Q3_OUTPUT_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/output/*.cpp)
list(FILTER Q3_OUTPUT_SOURCES EXCLUDE REGEX "/output/(Alsa|Jack)[^/]*\\.cpp$")
file(GLOB Q3_ALSA_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/output/Alsa*.cpp)
file(GLOB Q3_JACK_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/output/Jack*.cpp)
file(GLOB Q3_WIN32_OUTPUT_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/output/win32/*.cpp)
# The song library (MIDI reader, JSON patch codec, image builder and decoder, compiler) and the
# loaders that turn files into playable sounds (song files, images, MIDI with a bank, live sounds).
file(GLOB Q3_SONG_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/song/*.cpp)
file(GLOB Q3_LOADER_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/loader/*.cpp)

# What renders a song: base, synthesizer and player.
set(Q3_ENGINE_SOURCES ${Q3_BASE_SOURCES} ${Q3_SYNTH_SOURCES} ${Q3_PLAYER_SOURCES})
# The engine and the output's ring logic: what every player program carries.
set(Q3_CORE_SOURCES ${Q3_ENGINE_SOURCES} ${Q3_OUTPUT_SOURCES})
