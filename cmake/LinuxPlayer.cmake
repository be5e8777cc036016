# The Linux player, compiled on its own for size: the synthesizer at -O2 (-O3 would vectorise the
# oscillators' loops: a fifth less CPU time for 8 KB more code), everything else (the sequencer,
# the output's ring logic, the device layer, the console, the unpacker) at -Os; no exceptions
# where nothing throws, no unwind tables, unused functions and data dropped, symbols stripped, a
# fixed load address and no page-aligned segment padding.
set(Q3_PLAYER_DSP_SOURCES ${Q3_CORE_SOURCES})
list(FILTER Q3_PLAYER_DSP_SOURCES INCLUDE REGEX "/(synth|speech)/")
file(GLOB Q3_PLAYER_HOST_SOURCES CONFIGURE_DEPENDS host/*.cpp)
set(Q3_PLAYER_REST_SOURCES ${Q3_CORE_SOURCES} ${Q3_PLAYER_HOST_SOURCES} ${CMAKE_BINARY_DIR}/PackedSong.cpp)
list(FILTER Q3_PLAYER_REST_SOURCES EXCLUDE REGEX "/(synth|speech)/|/player/SongImageValidator\\.cpp$|/output/StdThreads\\.cpp$")

set(Q3_PLAYER_SIZE_OPTIONS -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-exceptions -fno-rtti -fno-pie)
add_library(q3playerdsp OBJECT ${Q3_PLAYER_DSP_SOURCES})
add_library(q3playerrest OBJECT ${Q3_PLAYER_REST_SOURCES})
# The thread layer and the device layer start standard library threads, which report a failed
# start with an exception.
add_library(q3playerthreads OBJECT output/StdThreads.cpp ${Q3_ALSA_SOURCES})
foreach(part q3playerdsp q3playerrest q3playerthreads)
  target_include_directories(${part} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${part} PRIVATE ${Q3_PLAYER_SIZE_OPTIONS})
endforeach()
target_compile_options(q3playerrest PRIVATE -Os)
target_compile_options(q3playerdsp PRIVATE -O2)
target_compile_options(q3playerthreads PRIVATE -Os -fexceptions)
target_link_libraries(q3playerthreads PRIVATE PkgConfig::ALSA)

add_executable(q3player $<TARGET_OBJECTS:q3playerdsp> $<TARGET_OBJECTS:q3playerrest> $<TARGET_OBJECTS:q3playerthreads>)
target_link_libraries(q3player PRIVATE PkgConfig::ALSA Threads::Threads)
target_link_options(q3player PRIVATE -no-pie -s -Wl,--gc-sections,-O1,--as-needed,--hash-style=gnu,--build-id=none
  -Wl,-z,noseparate-code,-z,norelro)
