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
# linked for size, whose difference is what the library adds.
function(q3play_size_programs)
  foreach(kind empty pull device)
    add_executable(q3playsize${kind} EXCLUDE_FROM_ALL ${Q3_ROOT}/bench/libsize/${kind}.c)
    set_target_properties(q3playsize${kind} PROPERTIES C_STANDARD 99 LINKER_LANGUAGE C OUTPUT_NAME libsize-${kind})
    target_include_directories(q3playsize${kind} PRIVATE ${Q3_ROOT}/libq3play)
    target_compile_options(q3playsize${kind} PRIVATE -Os)
    if(NOT kind STREQUAL "empty")
      target_link_libraries(q3playsize${kind} PRIVATE $<TARGET_FILE:q3play> ${Q3_LIBRARY_LINK_LIBRARIES})
      add_dependencies(q3playsize${kind} q3play)
    endif()
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
      target_link_options(q3playsize${kind} PRIVATE -s -Wl,--gc-sections,--as-needed)
    endif()
  endforeach()
endfunction()
