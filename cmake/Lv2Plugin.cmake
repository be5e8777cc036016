# The LV2 instrument plugin: bundle build/q3.lv2 (its Turtle files and q3.so), a front end of its
# own over the live player and the loaders, linking those layers into one position-independent
# module (no command-line, audio-file or device library).
pkg_check_modules(LV2 REQUIRED IMPORTED_TARGET lv2)
pkg_check_modules(LILV REQUIRED IMPORTED_TARGET lilv-0)
set(Q3_LV2_BUNDLE ${CMAKE_BINARY_DIR}/q3.lv2)

# The static libraries whose objects the module pulls in are built position-independent (the
# player programs compile their own objects and are not affected).
set_target_properties(q3base q3synth q3sequencer q3song q3loader q3embedded q3gmbank
  PROPERTIES POSITION_INDEPENDENT_CODE ON)

# What every format's front end shares: the sound loaded, its files kept for the host's state.
add_library(q3pluginsound STATIC plugin/PluginSound.cpp)
target_link_libraries(q3pluginsound PUBLIC q3loader)
set_target_properties(q3pluginsound PROPERTIES POSITION_INDEPENDENT_CODE ON)
q3_layer(q3pluginsound plugin)

add_library(q3lv2 MODULE plugin/Q3Plugin.cpp)
target_link_libraries(q3lv2 PRIVATE q3pluginsound PkgConfig::LV2)
set_target_properties(q3lv2 PROPERTIES OUTPUT_NAME q3 PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${Q3_LV2_BUNDLE}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# Only lv2_descriptor is exported; libraries the module does not call are not loaded with it.
target_link_options(q3lv2 PRIVATE -Wl,--exclude-libs,ALL -Wl,--as-needed -Wl,--no-undefined)
# q3.ttl carries the project's version (lv2:minorVersion and lv2:microVersion).
configure_file(${CMAKE_SOURCE_DIR}/plugin/q3.ttl.in ${Q3_LV2_BUNDLE}/q3.ttl @ONLY)
add_custom_command(OUTPUT ${Q3_LV2_BUNDLE}/manifest.ttl
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/plugin/manifest.ttl ${Q3_LV2_BUNDLE}/
  DEPENDS ${CMAKE_SOURCE_DIR}/plugin/manifest.ttl)
add_custom_target(q3lv2ttl DEPENDS ${Q3_LV2_BUNDLE}/manifest.ttl)
add_dependencies(q3lv2 q3lv2ttl)
# build/lv2 holds the bundle alone, for LV2_PATH (a host scans every folder of the path for bundles).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lv2)
file(CREATE_LINK ${Q3_LV2_BUNDLE} ${CMAKE_BINARY_DIR}/lv2/q3.lv2 SYMBOLIC)

# The fuzz replays drive the plugin's descriptor in-process (fuzz/LiveHarness.h).
target_sources(q3tests PRIVATE plugin/Q3Plugin.cpp)
target_link_libraries(q3tests PRIVATE q3pluginsound PkgConfig::LV2)

# The host harness on lilv: ports, block sizes against `q3 render`, state, a broken patch file;
# the state's chunk of kept files.
file(GLOB Q3_LV2_TEST_SOURCES CONFIGURE_DEPENDS tests/plugin/*.cpp)
add_executable(q3lv2tests ${Q3_LV2_TEST_SOURCES})
target_include_directories(q3lv2tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(q3lv2tests PRIVATE q3pluginsound PkgConfig::LILV PkgConfig::LV2 GTest::gtest_main)
target_compile_definitions(q3lv2tests PRIVATE Q3_LV2_BUNDLE="${Q3_LV2_BUNDLE}/" Q3_TOOL="$<TARGET_FILE:q3>"
  Q3_SOURCE_DIR="${CMAKE_SOURCE_DIR}" Q3_VERSION_MINOR=${PROJECT_VERSION_MINOR} Q3_VERSION_MICRO=${PROJECT_VERSION_PATCH})
add_dependencies(q3lv2tests q3lv2 q3)
gtest_discover_tests(q3lv2tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The Turtle files against the LV2 schemas.
find_program(Q3_LV2_VALIDATE lv2_validate)
if(Q3_LV2_VALIDATE)
  add_test(NAME Lv2Plugin.TurtleValidates
    COMMAND ${Q3_LV2_VALIDATE} ${CMAKE_SOURCE_DIR}/plugin/manifest.ttl ${Q3_LV2_BUNDLE}/q3.ttl)
  set_tests_properties(Lv2Plugin.TurtleValidates PROPERTIES PASS_REGULAR_EXPRESSION "Found 0 errors"
    FAIL_REGULAR_EXPRESSION "error:|warning:")
endif()

# The real-time safety test loads the module and runs it armed.
if(TARGET q3realtime)
  target_compile_definitions(q3realtime PRIVATE Q3_LV2_MODULE="${Q3_LV2_BUNDLE}/q3.so"
    Q3_LV2_BANK="${CMAKE_SOURCE_DIR}/data/patches/general-midi.json")
  target_link_libraries(q3realtime PRIVATE PkgConfig::LV2)
  add_dependencies(q3realtime q3lv2)
endif()

# jalv as a JACK client of the audio sandbox plays the plugin (needs the real-time set-up of the
# live tests, so not under the sanitizers either).
if(TARGET q3jackclient)
  add_test(NAME HostLv2.Jalv
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/host/lv2-test ${CMAKE_BINARY_DIR}/lv2 $<TARGET_FILE:q3> $<TARGET_FILE:q3jackclient>)
  set_tests_properties(HostLv2.Jalv PROPERTIES RUN_SERIAL TRUE TIMEOUT 120 LABELS sandbox)
endif()

# Ardour 7 headless (its dummy engine, no sound server) reopens a session whose song moved away
# (not under the sanitizers: Ardour would load a module built with them).
if(NOT Q3_SANITIZE)
  add_test(NAME HostLv2.ArdourSessionKeepsTheSong
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/host/ardour-test ${CMAKE_BINARY_DIR}/lv2 $<TARGET_FILE:q3>)
  set_tests_properties(HostLv2.ArdourSessionKeepsTheSong PROPERTIES TIMEOUT 300 LABELS ardour)
endif()

# The plugin's cost per voice, measured through the module.
if(TARGET q3bench)
  target_compile_definitions(q3bench PRIVATE Q3_LV2_MODULE="${Q3_LV2_BUNDLE}/q3.so")
  target_link_libraries(q3bench PRIVATE PkgConfig::LV2 ${CMAKE_DL_LIBS})
  add_dependencies(q3bench q3lv2)
endif()
