# How the tree is compiled and linked, tuned for the time of a cold build
# (CI builds from nothing on two cores). Included before the components;
# qv_apply_compile_settings() at the end of the top CMakeLists.txt puts the
# per-target parts on every target once they all exist.

option(QV_UNITY "Compile each target's sources in batches of 8 (unity build)" ON)
option(QV_FULL_DEBUG_INFO "Full debug information (-g) in RelWithDebInfo instead of line tables (-g1)" OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(qv_pch_default ON)
else()
  set(qv_pch_default OFF)
endif()
option(QV_PCH "Precompiled headers, made once and reused by every target (GCC)" ${qv_pch_default})

# Every compile gets -pthread, so a precompiled header (made with it) is never refused for want of it.
add_compile_options(-pthread)
# A refused precompiled header shows in the build log instead of silently costing its time.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Winvalid-pch>)

# Line tables are enough for backtraces and profiles; full -g doubles what the compiler writes.
if(NOT QV_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
           "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

# Unity batches parse the shared headers once per eight sources instead of once per source.
if(QV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # A batch puts file-local types of one source beside the headers of another; GCC warns about that.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endif()

# lld links the large test binaries several times faster than ld.bfd; gold when lld is missing.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QV_HAVE_LLD)
if(QV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
else()
  check_linker_flag(CXX "-fuse-ld=gold" QV_HAVE_GOLD)
  if(QV_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# Test code is compiled at -O1: it runs briefly and is compiled often (RelWithDebInfo and Release).
set(qv_test_opt $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
# GCC 12 at -O1 takes std::string's inlined copies in `string + "text"` for
# reads out of bounds (false positives, gone in GCC 13): not in test code.
list(APPEND qv_test_opt $<$<AND:$<CONFIG:RelWithDebInfo,Release>,$<CXX_COMPILER_ID:GNU>>:-Wno-array-bounds>
     $<$<AND:$<CONFIG:RelWithDebInfo,Release>,$<CXX_COMPILER_ID:GNU>>:-Wno-stringop-overread>)

# The precompiled-header carriers: each is made once and reused (REUSE_FROM) by
# targets compiled with the same flags. qv_pch_lib: the standard headers the
# code uses most, JSON and fmt, position-independent like the component
# libraries. qv_pch_beast: the same and Boost.Asio/Beast, for the few libraries
# that speak HTTP or WebSocket. qv_pch_tests: the same as qv_pch_lib and
# GoogleTest, position-independent executable code at the tests' -O1.
set(qv_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <vector>)
set(qv_pch_beast_libs qv_debug qv_devportal qv_pairing qv_signaling qv_tunnel)
if(QV_PCH)
  find_package(Boost REQUIRED)
  set(qv_pch_source ${CMAKE_BINARY_DIR}/pch/carrier.cpp)
  file(CONFIGURE OUTPUT ${qv_pch_source} CONTENT "// Carries the precompiled headers other targets reuse.\n")

  add_library(qv_pch_lib OBJECT ${qv_pch_source})
  target_link_libraries(qv_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
  target_precompile_headers(qv_pch_lib PRIVATE ${qv_pch_std} <nlohmann/json.hpp> <fmt/format.h>)

  add_library(qv_pch_beast OBJECT ${qv_pch_source})
  target_link_libraries(qv_pch_beast PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
  target_precompile_headers(qv_pch_beast PRIVATE ${qv_pch_std} <nlohmann/json.hpp> <fmt/format.h>
    <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/beast/websocket.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket/ssl.hpp>)

  add_library(qv_pch_tests OBJECT ${qv_pch_source})
  target_link_libraries(qv_pch_tests PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads
                        GTest::gtest GTest::gmock)
  target_precompile_headers(qv_pch_tests PRIVATE ${qv_pch_std} <nlohmann/json.hpp> <fmt/format.h>
    <gtest/gtest.h> <gmock/gmock.h>)
  set_target_properties(qv_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qv_pch_tests PRIVATE -fPIE ${qv_test_opt})
endif()

# Test code: -O1, and the tests' precompiled header. The support libraries are
# linked only into executables, so they are compiled as executable code like the
# test binaries (and get GoogleTest's definitions, which the header depends on).
function(qv_compile_as_test target)
  get_target_property(type ${target} TYPE)
  target_compile_options(${target} PRIVATE ${qv_test_opt})
  if(NOT type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  endif()
  if(QV_PCH)
    target_precompile_headers(${target} REUSE_FROM qv_pch_tests)
  endif()
endfunction()

# Calls the function `fn` with every target of `dir` and of the folders below it.
function(qv_for_each_target dir fn)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    cmake_language(CALL ${fn} ${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qv_for_each_target(${sub} ${fn})
  endforeach()
endfunction()

# The per-target settings, put on each target once every target exists.
function(qv_apply_compile_settings t)
  get_property(tests GLOBAL PROPERTY QV_TEST_TARGETS)
  get_target_property(type ${t} TYPE)
  get_target_property(src ${t} SOURCE_DIR)
  # The fuzz targets compile single sources of the components with flags of their own;
  # the end-to-end sources share too many file-local helpers to be batched.
  if(t MATCHES "_fuzz$" OR t STREQUAL "e2e_test")
    set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(t IN_LIST tests OR (src MATCHES "^${CMAKE_SOURCE_DIR}/tests/support" AND type STREQUAL "STATIC_LIBRARY"))
    qv_compile_as_test(${t})
  elseif(QV_PCH AND t MATCHES "^qv_" AND NOT t MATCHES "^qv_pch_" AND NOT t STREQUAL "qv_rtc_engine"
         AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND src MATCHES "^${CMAKE_SOURCE_DIR}/src/")
    # The engine library is compiled with -UNDEBUG (WebRTC's own checks): it reuses no header.
    if(t IN_LIST qv_pch_beast_libs)
      target_precompile_headers(${t} REUSE_FROM qv_pch_beast)
    else()
      target_precompile_headers(${t} REUSE_FROM qv_pch_lib)
    endif()
  endif()
  # The stand-in portal is a test tool: compiled like test code, position-independent like a library.
  if(t STREQUAL "qv_devportal")
    target_compile_options(${t} PRIVATE ${qv_test_opt})
  endif()
endfunction()
