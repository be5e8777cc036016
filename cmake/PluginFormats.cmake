# The VST3 and CLAP instruments: the plugin framework DPF (Debian's dpf-source) wraps one plugin
# class, plugin/Q3DpfPlugin.cpp, into each format; the sound and its state are the LV2 plugin's
# (q3pluginsound). Bundles: build/q3.clap and build/q3.vst3 (Contents/x86_64-linux/q3.so).
set(Q3_DPF_DIR /usr/share/dpf CACHE PATH "The plugin framework's sources (Debian's dpf-source)")
if(NOT EXISTS ${Q3_DPF_DIR}/distrho/DistrhoPluginMain.cpp)
  message(STATUS "No DPF in ${Q3_DPF_DIR} ('make deps' installs dpf-source): no VST3 or CLAP plugin")
  return()
endif()

# The framework's own sources are built as they come, without our warnings.
set_source_files_properties(${Q3_DPF_DIR}/distrho/DistrhoPluginMain.cpp PROPERTIES COMPILE_OPTIONS -w)

function(q3_plugin_format target format)
  add_library(${target} MODULE ${Q3_DPF_DIR}/distrho/DistrhoPluginMain.cpp plugin/Q3DpfPlugin.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/plugin/dpf)
  target_include_directories(${target} SYSTEM PRIVATE ${Q3_DPF_DIR}/distrho)
  target_compile_definitions(${target} PRIVATE DISTRHO_PLUGIN_TARGET_${format}
    Q3_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} Q3_VERSION_MINOR=${PROJECT_VERSION_MINOR} Q3_VERSION_MICRO=${PROJECT_VERSION_PATCH})
  target_link_libraries(${target} PRIVATE q3pluginsound ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME q3 PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Only the format's entry points are exported; libraries the module does not call are not loaded.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--as-needed -Wl,--no-undefined)
endfunction()

q3_plugin_format(q3clap CLAP)
# The framework's entry point renamed, ours around it (plugin/dpf/ClapEntry.cpp); the property is the
# source file's, so the VST3 build sees it too, where the name does not occur.
target_sources(q3clap PRIVATE plugin/dpf/ClapEntry.cpp)
set_property(SOURCE ${Q3_DPF_DIR}/distrho/DistrhoPluginMain.cpp TARGET_DIRECTORY q3clap APPEND PROPERTY COMPILE_DEFINITIONS clap_entry=dpf_clap_entry)
target_include_directories(q3clap SYSTEM PRIVATE ${Q3_DPF_DIR}/distrho/src)
target_compile_definitions(q3clap PRIVATE Q3_VERSION="${PROJECT_VERSION}")
set_target_properties(q3clap PROPERTIES SUFFIX ".clap" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(Q3_CLAP_MODULE ${CMAKE_BINARY_DIR}/q3.clap)

q3_plugin_format(q3vst3 VST3)
set(Q3_VST3_BUNDLE ${CMAKE_BINARY_DIR}/q3.vst3)
set_target_properties(q3vst3 PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${Q3_VST3_BUNDLE}/Contents/${CMAKE_SYSTEM_PROCESSOR}-linux)

# q3_plugin_test_host(NAME DIR DEFINE MODULE TARGET): the tests' own host of one format (tests/plugin/DIR,
# on the framework's C declarations of the format), DEFINE naming the plugin MODULE built by TARGET.
function(q3_plugin_test_host name dir define module target)
  file(GLOB sources CONFIGURE_DEPENDS tests/plugin/${dir}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${Q3_DPF_DIR}/distrho/src)
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE ${define}="${module}" Q3_TOOL="$<TARGET_FILE:q3>"
    Q3_VERSION="${PROJECT_VERSION}")
  add_dependencies(${name} ${target} q3)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The CLAP plugin in the tests' own host (the CLAP headers come with the framework).
q3_plugin_test_host(q3claptests clap Q3_CLAP_MODULE ${Q3_CLAP_MODULE} q3clap)

# The real-time safety test drives the CLAP and VST3 plugins' process() too.
if(TARGET q3realtime)
  target_compile_definitions(q3realtime PRIVATE Q3_CLAP_MODULE="${Q3_CLAP_MODULE}" Q3_VST3_MODULE="$<TARGET_FILE:q3vst3>")
  target_include_directories(q3realtime SYSTEM PRIVATE ${Q3_DPF_DIR}/distrho/src)
  add_dependencies(q3realtime q3clap q3vst3)
endif()

# The VST3 plugin in the tests' own host (on the framework's C declarations of the VST3 interfaces).
q3_plugin_test_host(q3vst3tests vst3 Q3_VST3_MODULE $<TARGET_FILE:q3vst3> q3vst3)

# The formats' cost per voice beside the LV2 plugin's.
if(TARGET q3bench)
  target_compile_definitions(q3bench PRIVATE Q3_CLAP_MODULE="${Q3_CLAP_MODULE}" Q3_VST3_MODULE="$<TARGET_FILE:q3vst3>"
    Q3_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(q3bench SYSTEM PRIVATE ${Q3_DPF_DIR}/distrho/src)
  add_dependencies(q3bench q3clap q3vst3)
endif()
