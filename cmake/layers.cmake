# One static library per folder of src/, in the order of cmake/layers.txt: velmora_<folder>
# links the folder below it (and so every folder below), and its files compile against a view
# of src/ that holds only the folder itself and those below it: build/layers/<folder>/src, a
# folder of symbolic links. An include that points up names a file that is not there.
#
# Sets VELMORA_LAYERS (the existing folders, bottom first), VELMORA_TOP_LAYER and, per folder,
# VELMORA_VIEW_<folder> (its include folder).

set(VELMORA_LAYER_LIST ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORA_LAYER_LIST})
file(STRINGS ${VELMORA_LAYER_LIST} velmora_layer_lines)
set(velmora_listed)
foreach(line IN LISTS velmora_layer_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "[^ \t]+" words "${line}")
  list(APPEND velmora_listed ${words})
endforeach()

# Every folder under src/ has its place: an unlisted one would be left out of the build.
file(GLOB velmora_src_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
foreach(entry IN LISTS velmora_src_entries)
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT name IN_LIST velmora_listed)
    message(FATAL_ERROR "src/${name} has no place in cmake/layers.txt")
  endif()
endforeach()

# A static library needs none of the libraries it links before its own files compile: without
# this, make would build the chain of folders one folder at a time.
set(CMAKE_OPTIMIZE_DEPENDENCIES ON)

set(VELMORA_LAYERS)
set(velmora_below)
foreach(layer IN LISTS velmora_listed)
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${layer})
    continue()
  endif()
  list(APPEND VELMORA_LAYERS ${layer})

  set(view ${CMAKE_BINARY_DIR}/layers/${layer}/src)
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${view})
  foreach(visible IN LISTS VELMORA_LAYERS)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${visible} ${view}/${visible} SYMBOLIC)
  endforeach()
  set(VELMORA_VIEW_${layer} ${view})

  set(target velmora_${layer})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/cli/main.cpp)
  # A header without a .cpp of its own name (which includes it) compiles on its own as well, so
  # that its includes meet this folder's include path even when only folders above use it.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.hpp)
  foreach(header IN LISTS headers)
    string(REGEX REPLACE "\\.hpp$" ".cpp" own ${header})
    if(EXISTS ${own})
      continue()
    endif()
    file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR}/src ${header})
    set(check ${CMAKE_BINARY_DIR}/layer-headers/${name}.cpp)
    file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${name}\"\n" @ONLY)
    list(APPEND sources ${check})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PRIVATE ${view})
    if(velmora_below)
      target_link_libraries(${target} PUBLIC ${velmora_below})
    endif()
  else()
    # A folder of headers only.
    add_library(${target} INTERFACE)
    if(velmora_below)
      target_link_libraries(${target} INTERFACE ${velmora_below})
    endif()
  endif()
  set(velmora_below ${target})
endforeach()
set(VELMORA_TOP_LAYER ${velmora_below})

# The layering's tests. With each target's own include path, a header of the top folder does not
# preprocess for the bottom folder (Layering.IncludeUpFails) but does for the top folder itself
# (Layering.IncludeWithinView), so the failure is the path's and not the probe's; and
# scripts/check-layout finds each fault of small trees (Layering.CheckLayoutFindsEachFault).
function(velmora_add_layering_tests)
  # scripts/check-layout, which reads the same list, on small trees with one fault each.
  add_test(NAME Layering.CheckLayoutFindsEachFault
           COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check_layout_test.sh
                   ${CMAKE_SOURCE_DIR}/scripts/check-layout ${CMAKE_BINARY_DIR}/check-layout-test)
  set_tests_properties(Layering.CheckLayoutFindsEachFault PROPERTIES LABELS unit)

  list(GET VELMORA_LAYERS 0 bottom)
  list(GET VELMORA_LAYERS -1 top)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${top}/*.hpp)
  if(NOT headers)
    return()
  endif()
  list(SORT headers)
  list(GET headers 0 header)
  file(RELATIVE_PATH header ${CMAKE_SOURCE_DIR}/src ${header})
  set(probe ${CMAKE_BINARY_DIR}/layer-probes/include_${top}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  foreach(case "IncludeUpFails;${bottom}" "IncludeWithinView;${top}")
    list(GET case 0 name)
    list(GET case 1 layer)
    add_test(NAME Layering.${name}
             COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -E -o /dev/null
                     "-I$<JOIN:$<TARGET_PROPERTY:velmora_${layer},INCLUDE_DIRECTORIES>,;-I>"
                     ${probe}
             COMMAND_EXPAND_LISTS)
    set_tests_properties(Layering.${name} PROPERTIES LABELS unit)
  endforeach()
  string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${header}")
  set_tests_properties(Layering.IncludeUpFails PROPERTIES
                       PASS_REGULAR_EXPRESSION "${pattern}(: No such file|' file not found)")
endfunction()
