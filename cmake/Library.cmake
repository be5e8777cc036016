# libq3play (libq3play/): the song player and synthesizer as a static library with a C header,
# compiled as the size-built players are (the reference path, no exceptions, unwind tables or type
# information, each function in a section of its own so that a program's link drops what it does
# not call), position-independent so that it links into any program. Its C programs link it by
# the archive's path, with the C compiler: no C++ runtime library comes with it.
file(GLOB Q3_LIBRARY_OWN_SOURCES CONFIGURE_DEPENDS ${Q3_ROOT}/libq3play/*.cpp)

# q3play_embed(TARGET FILE NAME): adds to TARGET a C source holding FILE's bytes as NAME.
function(q3play_embed target file name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DNAME=${name} -P ${Q3_ROOT}/cmake/EmbedBytes.cmake
    DEPENDS ${file} ${Q3_ROOT}/cmake/EmbedBytes.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# `make size`: an empty C program and two programs on the library (pull mode; device playback),
# linked for size, whose difference is what the library adds; the last two again on the library
# built for the embedded song (q3playsong), as its player is.
function(q3play_size_programs)
  foreach(kind empty pull device pull-song device-song)
    string(REPLACE "-song" "" source ${kind})
    set(library q3play)
    if(kind MATCHES "-song$")
      set(library q3playsong)
    endif()
    string(REPLACE "-" "" target q3playsize${kind})
    add_executable(${target} EXCLUDE_FROM_ALL ${Q3_ROOT}/bench/libsize/${source}.c)
    set_target_properties(${target} PROPERTIES C_STANDARD 99 LINKER_LANGUAGE C OUTPUT_NAME libsize-${kind})
    target_include_directories(${target} PRIVATE ${Q3_ROOT}/libq3play)
    target_compile_options(${target} PRIVATE -Os)
    if(NOT kind STREQUAL "empty")
      target_link_libraries(${target} PRIVATE $<TARGET_FILE:${library}> ${Q3_LIBRARY_LINK_LIBRARIES})
      add_dependencies(${target} ${library})
    endif()
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
      target_link_options(${target} PRIVATE -s -Wl,--gc-sections,--as-needed)
    endif()
  endforeach()
endfunction()
