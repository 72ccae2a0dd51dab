# The components of src/ and their layers.
#
# src/layers.txt puts every component in a layer, lowest first. A component
# names in LIBS the components whose headers it includes; naming one of a
# higher layer stops the configuration here, and scripts/check-layers (run by
# the build) checks the includes against those names.

# The table: the global property QV_LAYER_<component> holds the layer's number
# and QV_LAYER_NAME_<component> its name.
function(qv_read_layers file)
  file(STRINGS ${file} lines REGEX "^[a-z_]+:")
  set(level 0)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([a-z_]+):(.*)$" _ "${line}")
    set(layer ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "[a-z_0-9]+" members "${CMAKE_MATCH_2}")
    foreach(m IN LISTS members)
      set_property(GLOBAL PROPERTY QV_LAYER_${m} ${level})
      set_property(GLOBAL PROPERTY QV_LAYER_NAME_${m} ${layer})
    endforeach()
    math(EXPR level "${level} + 1")
  endforeach()
  set_property(GLOBAL PROPERTY QV_LAYERS_FILE ${file})
endfunction()

# Stops the configuration when component `name` is in no layer or names a
# component of a higher layer among `libs`.
function(qv_check_layer name)
  get_property(file GLOBAL PROPERTY QV_LAYERS_FILE)
  get_property(own GLOBAL PROPERTY QV_LAYER_${name})
  if("${own}" STREQUAL "")
    message(FATAL_ERROR "component ${name} is in no layer of ${file}: add it to the layer it belongs to")
  endif()
  get_property(own_name GLOBAL PROPERTY QV_LAYER_NAME_${name})
  foreach(lib IN LISTS ARGN)
    if(NOT lib MATCHES "^qv_(.+)$")
      continue()
    endif()
    set(dep ${CMAKE_MATCH_1})
    get_property(level GLOBAL PROPERTY QV_LAYER_${dep})
    if(NOT "${level}" STREQUAL "" AND level GREATER own)
      get_property(dep_name GLOBAL PROPERTY QV_LAYER_NAME_${dep})
      message(FATAL_ERROR "${name} (layer ${own_name}) depends on ${dep} (layer ${dep_name}): "
                          "a component never depends on a higher layer (${file})")
    endif()
  endforeach()
endfunction()

# qv_component(name LIBS ...): the static library qv_<name> from every .cpp in
# the calling folder. Includes are written from src/ ("base/log.h"). LIBS
# names the components (qv_<x>) whose headers it includes, and other libraries.
function(qv_component name)
  cmake_parse_arguments(C "" "" "LIBS" ${ARGN})
  qv_check_layer(${name} ${C_LIBS})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # Header-only for now.
    add_library(qv_${name} INTERFACE)
    target_include_directories(qv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(qv_${name} INTERFACE ${C_LIBS})
    return()
  endif()
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${C_LIBS})
endfunction()

# A header-only contract in a component's folder (records, collaborator
# interfaces) that components below it may use without depending on the
# component itself. scripts/check-layers reads the HEADERS list.
function(qv_interface name)
  cmake_parse_arguments(C "" "" "HEADERS;LIBS" ${ARGN})
  qv_check_layer(${name} ${C_LIBS})
  add_library(qv_${name} INTERFACE)
  target_include_directories(qv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} INTERFACE ${C_LIBS})
endfunction()

qv_read_layers(${CMAKE_SOURCE_DIR}/src/layers.txt)
