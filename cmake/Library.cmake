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

