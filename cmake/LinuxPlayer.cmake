# The Linux player, compiled on its own for size: the synthesizer at -O2 (-O3 would vectorise the
# oscillators' loops: a fifth less CPU time for 8 KB more code), everything else (the sequencer,
# the output's ring logic, the device layer, the console, the unpacker) at -Os; no exceptions
# where nothing throws, no unwind tables, unused functions and data dropped, symbols stripped, a
# fixed load address and no page-aligned segment padding. The program as linked
# (q3player-unpacked, its song as it is) is packed whole behind a start-up stub (host/linux/Stub.cpp)
# that unpacks it and executes it from memory: q3player.
set(Q3_PLAYER_DSP_SOURCES ${Q3_CORE_SOURCES})
list(FILTER Q3_PLAYER_DSP_SOURCES INCLUDE REGEX "/(synth|speech)/")
set(Q3_PLAYER_HOT_SOURCES ${Q3_PLAYER_DSP_SOURCES})
list(FILTER Q3_PLAYER_HOT_SOURCES INCLUDE REGEX "/synth/(voice/Oscillator|effects/Reverb|SynthChannel)\\.cpp$")
list(FILTER Q3_PLAYER_DSP_SOURCES EXCLUDE REGEX "/synth/(voice/Oscillator|effects/Reverb|SynthChannel)\\.cpp$")
file(GLOB Q3_PLAYER_HOST_SOURCES CONFIGURE_DEPENDS host/*.cpp)

set(Q3_PLAYER_SIZE_OPTIONS -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-exceptions -fno-rtti -fno-pie)

# OBJECT libraries of the given sources as the player compiles them: the hot units at -O2, the
# rest at -Os; the reference path alone (voices, strips and reverb one at a time; the lanes render
# the same samples: playing in real time the player has no use for the lanes' speed, a fifth of
# its code). DEFINITIONS adds compile definitions; NAME_OBJECTS lists the objects.
function(q3_player_objects name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEFINITIONS;DEPENDS" ${ARGN})
  set(hot ${arg_SOURCES})
  list(FILTER hot INCLUDE REGEX "/synth/(voice/Oscillator|effects/Reverb|SynthChannel)\\.cpp$")
  set(rest ${arg_SOURCES})
  list(FILTER rest EXCLUDE REGEX "/synth/(voice/Oscillator|effects/Reverb|SynthChannel)\\.cpp$")
  set(parts)
  foreach(part hot rest)
    if(${part})
      add_library(${name}${part} OBJECT ${${part}})
      target_include_directories(${name}${part} PRIVATE ${CMAKE_SOURCE_DIR})
      target_compile_options(${name}${part} PRIVATE ${Q3_PLAYER_SIZE_OPTIONS} $<IF:$<STREQUAL:${part},hot>,-O2,-Os> -UQ3_LANES_AVX)
      target_compile_definitions(${name}${part} PRIVATE Q3_REFERENCE_PATH_ONLY Q3_NO_VOICE_SHORTAGE ${arg_DEFINITIONS})
      if(arg_DEPENDS)
        add_dependencies(${name}${part} ${arg_DEPENDS})
      endif()
      list(APPEND parts $<TARGET_OBJECTS:${name}${part}>)
    endif()
  endforeach()
  set(${name}_OBJECTS ${parts} PARENT_SCOPE)
endfunction()

# The synthesizer's sources that read the song's features (synth/BuildFeatures.h) apart from those
# that do not, and the engine's other sources: players for other songs (the test programs below)
# share all but the first.
set(Q3_PLAYER_FEATURED_SOURCES)
foreach(source ${Q3_PLAYER_HOT_SOURCES} ${Q3_PLAYER_DSP_SOURCES})
  file(STRINGS ${source} reads REGEX "#include \"synth/(BuildFeatures|voice/OscillatorBodies)\\.h\"")
  if(reads)
    list(APPEND Q3_PLAYER_FEATURED_SOURCES ${source})
  endif()
endforeach()
set(Q3_PLAYER_PLAIN_SOURCES ${Q3_PLAYER_HOT_SOURCES} ${Q3_PLAYER_DSP_SOURCES})
list(REMOVE_ITEM Q3_PLAYER_PLAIN_SOURCES ${Q3_PLAYER_FEATURED_SOURCES})
set(Q3_PLAYER_ENGINE_SOURCES ${Q3_BASE_SOURCES} ${Q3_PLAYER_SOURCES})
list(FILTER Q3_PLAYER_ENGINE_SOURCES EXCLUDE REGEX "/player/SongImageValidator\\.cpp$")

# Built for its song: only the modes, effects and event kinds the song reaches.
q3_player_objects(q3playerfeat SOURCES ${Q3_PLAYER_FEATURED_SOURCES}
  DEFINITIONS Q3_SONG_FEATURES="${Q3_SONG_FEATURES_HEADER}" DEPENDS q3songfeatures)
q3_player_objects(q3playerplain SOURCES ${Q3_PLAYER_PLAIN_SOURCES})
q3_player_objects(q3playerengine SOURCES ${Q3_PLAYER_ENGINE_SOURCES})
# The output's ring logic, the device layer, the console and the song, at -Os.
add_library(q3playerhost OBJECT ${Q3_OUTPUT_SOURCES} ${Q3_PLAYER_HOST_SOURCES} ${Q3_ALSA_SOURCES}
  ${CMAKE_BINARY_DIR}/PlainSong.cpp)
target_include_directories(q3playerhost PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(q3playerhost PRIVATE ${Q3_PLAYER_SIZE_OPTIONS} -Os)
target_link_libraries(q3playerhost PRIVATE PkgConfig::ALSA)
add_dependencies(q3playerhost q3plainsong)

add_executable(q3playerunpacked ${q3playerfeat_OBJECTS} ${q3playerplain_OBJECTS} ${q3playerengine_OBJECTS}
  $<TARGET_OBJECTS:q3playerhost>)
set_target_properties(q3playerunpacked PROPERTIES OUTPUT_NAME q3player-unpacked)
target_link_libraries(q3playerunpacked PRIVATE PkgConfig::ALSA Threads::Threads)
set(Q3_PLAYER_LINK_OPTIONS -no-pie -s -Wl,--gc-sections,-O1,--as-needed,--hash-style=gnu,--build-id=none
  -Wl,-z,noseparate-code,-z,norelro)
target_link_options(q3playerunpacked PRIVATE ${Q3_PLAYER_LINK_OPTIONS} -Wl,-Map=${CMAKE_BINARY_DIR}/q3player-unpacked.map)

# q3player: the program packed whole (q3exepack --elf) behind the stub, compiled for size.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/PackedElf.cpp
  COMMAND q3exepack --elf $<TARGET_FILE:q3playerunpacked> ${CMAKE_BINARY_DIR}/PackedElf.cpp
  DEPENDS q3playerunpacked q3exepack VERBATIM)
# Its segments follow each other without page padding in the file (the loader maps them at their
# offsets all the same), and the linked stub (q3player-stub) loses what only tools read.
add_executable(q3playerstub host/linux/Stub.cpp player/Unpacker.cpp player/PackModel.cpp ${CMAKE_BINARY_DIR}/PackedElf.cpp)
set_target_properties(q3playerstub PROPERTIES OUTPUT_NAME q3player-stub)
target_include_directories(q3playerstub PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(q3playerstub PRIVATE ${Q3_PLAYER_SIZE_OPTIONS} -Os)
target_link_options(q3playerstub PRIVATE ${Q3_PLAYER_LINK_OPTIONS} -Wl,-z,common-page-size=0x10)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/q3player
  COMMAND q3exepack --trim-elf $<TARGET_FILE:q3playerstub> ${CMAKE_BINARY_DIR}/q3player
  COMMAND chmod +x ${CMAKE_BINARY_DIR}/q3player
  DEPENDS q3playerstub q3exepack VERBATIM)
add_custom_target(q3playerpacked ALL DEPENDS ${CMAKE_BINARY_DIR}/q3player)

# libq3play: the same split (the synthesizer's hot units at -O2, the rest at -Os), compiled
# position-independent, with the library's own sources and the ALSA device layer.
include(${CMAKE_SOURCE_DIR}/cmake/Library.cmake)
set(Q3_LIBRARY_REST_SOURCES ${Q3_CORE_SOURCES} ${Q3_ALSA_SOURCES} ${Q3_LIBRARY_OWN_SOURCES})
list(FILTER Q3_LIBRARY_REST_SOURCES EXCLUDE REGEX "/(synth|speech)/|/player/SongImageValidator\\.cpp$")
# q3play_library(NAME [EXCLUDE_FROM_ALL] [DEFINITIONS ...]): the library's three parts and the archive.
function(q3play_library name)
  cmake_parse_arguments(arg "EXCLUDE_FROM_ALL" "" "DEFINITIONS" ${ARGN})
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${name}hot OBJECT ${exclude} ${Q3_PLAYER_HOT_SOURCES})
  add_library(${name}dsp OBJECT ${exclude} ${Q3_PLAYER_DSP_SOURCES})
  add_library(${name}rest OBJECT ${exclude} ${Q3_LIBRARY_REST_SOURCES})
  foreach(part ${name}hot ${name}dsp ${name}rest)
    target_include_directories(${part} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${part} PRIVATE -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables
      -fno-unwind-tables -fno-exceptions -fno-rtti -fno-threadsafe-statics)
    target_compile_definitions(${part} PRIVATE Q3_REFERENCE_PATH_ONLY Q3_NO_VOICE_SHORTAGE ${arg_DEFINITIONS})
    set_target_properties(${part} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endforeach()
  target_compile_options(${name}rest PRIVATE -Os)
  target_compile_options(${name}dsp PRIVATE -Os -UQ3_LANES_AVX)
  target_compile_options(${name}hot PRIVATE -O2)
  target_link_libraries(${name}rest PRIVATE PkgConfig::ALSA)
  add_library(${name} STATIC ${exclude} $<TARGET_OBJECTS:${name}hot> $<TARGET_OBJECTS:${name}dsp>
    $<TARGET_OBJECTS:${name}rest>)
endfunction()
q3play_library(q3play)
# Built for the embedded song, as its player is (`make size` weighs it beside the whole one).
q3play_library(q3playsong EXCLUDE_FROM_ALL DEFINITIONS Q3_SONG_FEATURES="${Q3_SONG_FEATURES_HEADER}")
add_dependencies(q3playsonghot q3songfeatures)
add_dependencies(q3playsongdsp q3songfeatures)
target_include_directories(q3play INTERFACE ${CMAKE_SOURCE_DIR}/libq3play)
# What a C program links after the archive.
set(Q3_LIBRARY_LINK_LIBRARIES -lasound -lpthread -lm)
q3play_size_programs()

# Engines compiled as the player is (its options, the reference path) for a given song, each with
# the features header of its song, into a program that renders the song to a file: the test
# PlayerBuild.MatchesRender compares each with `q3 render`. The embedded song's takes the player's
# own objects; another song's compiles only the sources that read the features.
add_executable(q3playerrender tests/host/player_render.cpp ${q3playerfeat_OBJECTS} ${q3playerplain_OBJECTS}
  ${q3playerengine_OBJECTS})
target_include_directories(q3playerrender PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(q3playerrender PRIVATE ${Q3_PLAYER_SIZE_OPTIONS})
target_link_options(q3playerrender PRIVATE -no-pie)

# q3_song_player_render(NAME SONG): the image of SONG (a song file), its features header and the
# program NAME that renders it with an engine built for it.
function(q3_song_player_render name song)
  set(image ${CMAKE_BINARY_DIR}/${name}.img)
  set(header ${CMAKE_BINARY_DIR}/${name}-features.h)
  add_custom_command(OUTPUT ${image} ${header}
    COMMAND q3songc ${song} ${image}
    COMMAND q3embed --features ${image} ${header}
    DEPENDS q3songc q3embed ${song}
    COMMENT "Compiling ${song} and finding what it plays")
  add_custom_target(${name}features DEPENDS ${image} ${header})
  q3_player_objects(${name} SOURCES ${Q3_PLAYER_FEATURED_SOURCES} DEFINITIONS Q3_SONG_FEATURES="${header}"
    DEPENDS ${name}features)
  add_executable(${name} tests/host/player_render.cpp ${${name}_OBJECTS} ${q3playerplain_OBJECTS} ${q3playerengine_OBJECTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${Q3_PLAYER_SIZE_OPTIONS})
  target_link_options(${name} PRIVATE -no-pie)
endfunction()
