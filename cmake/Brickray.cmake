# Helpers every folder uses. A folder's CMakeLists.txt names its library and what it links; sources are found:
#   *.cpp              the library (recursively, but not below a nested folder that has its own CMakeLists.txt)
#   *_test.cpp         one GoogleTest executable per folder, tests registered with CTest
#   *_stress_test.cpp  a second GoogleTest executable, labelled "stress" (also run under ThreadSanitizer)
#   *_bench.cpp        one Google Benchmark executable per folder
#   *_fuzz.cpp         one libFuzzer executable per file (only with BRICKRAY_FUZZ)
#
# Layers. Every library belongs to a layer, and links only what lies below it:
#
#   base  ->  framework | ecs | kestrine | velk  ->  tarnlock  ->  game
#
#   - a library may link any library of a lower tier, and any library of its own layer;
#   - framework, ecs, kestrine and velk are one tier but separate groups: none links another;
#   - inside a group the steps run one way: velk.page_store -> velk.tree_store -> velk.database -> velk.tools, and
#     game.core -> game.voxel -> game -> game.program.
#
# The layer comes from the folder: base/..., framework/..., ecs/..., kestrine/... and tarnlock/... take their root's
# name; velk/page_store, velk/tree_store and velk/database their own step, other velk folders velk.tools; in game/,
# game/world, game/world/material and game/zstd_context are game.core, game/voxel/... game.voxel, game/client/...
# game.program, and every other game folder (new ones included) plain game. A folder that belongs elsewhere says so
# with LAYER (for example `LAYER game.voxel`). Links that break the rule stop the configuration with the rule's name;
# test, benchmark and fuzz executables (TEST_DEPS) are not checked.

# name level group step: links go to a lower level, or to the same level and group at a lower step.
set(BRICKRAY_LAYER_TABLE
    "base 0 base 0"
    "framework 1 framework 0"
    "ecs 1 ecs 0"
    "kestrine 1 kestrine 0"
    "velk.page_store 1 velk 0"
    "velk.tree_store 1 velk 1"
    "velk.database 1 velk 2"
    "velk.tools 1 velk 3"
    "tarnlock 2 tarnlock 0"
    "game.core 3 game 0"
    "game.voxel 3 game 1"
    "game 3 game 2"
    "game.program 3 game 3")

function(_brickray_layer_fields layer out_level out_group out_step)
  foreach(row IN LISTS BRICKRAY_LAYER_TABLE)
    string(REPLACE " " ";" fields "${row}")
    list(GET fields 0 name)
    if(name STREQUAL layer)
      list(GET fields 1 level)
      list(GET fields 2 group)
      list(GET fields 3 step)
      set(${out_level} ${level} PARENT_SCOPE)
      set(${out_group} ${group} PARENT_SCOPE)
      set(${out_step} ${step} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "Unknown layer '${layer}' (the layers are listed at the top of cmake/Brickray.cmake)")
endfunction()

# The layer of a library in the current folder, from its path below the source tree.
function(_brickray_default_layer out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX MATCH "^[^/]+" root "${rel}")
  if(root MATCHES "^(base|framework|ecs|kestrine|tarnlock)$")
    set(layer ${root})
  elseif(rel MATCHES "^velk/(page_store|tree_store|database)(/|$)")
    set(layer "velk.${CMAKE_MATCH_1}")
  elseif(root STREQUAL "velk")
    set(layer velk.tools)
  elseif(rel MATCHES "^game/(world|world/material|zstd_context)$")
    set(layer game.core)
  elseif(rel MATCHES "^game/voxel(/|$)")
    set(layer game.voxel)
  elseif(rel MATCHES "^game/client(/|$)")
    set(layer game.program)
  elseif(root STREQUAL "game")
    set(layer game)
  else()
    message(FATAL_ERROR "No layer for the library in '${rel}': give it one with LAYER (see cmake/Brickray.cmake)")
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# Whether a library of layer `from` may link one of layer `to`.
function(_brickray_layer_allows from to out)
  _brickray_layer_fields(${from} from_level from_group from_step)
  _brickray_layer_fields(${to} to_level to_group to_step)
  if(from STREQUAL to OR to_level LESS from_level
     OR (to_level EQUAL from_level AND to_group STREQUAL from_group AND to_step LESS from_step))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Checks every link of every library against the layers; called once every folder has been added, so that links to
# libraries defined later are seen too. Reads the targets' own link lists, so links added outside
# brickray_library count as well.
function(brickray_check_layering)
  get_property(libraries GLOBAL PROPERTY BRICKRAY_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${library} LINK_LIBRARIES)
    endif()
    # Compared as text: a library may well be called "n" or "off", which if() would read as false.
    if("${links}" STREQUAL "" OR "${links}" MATCHES "-NOTFOUND$")
      continue()
    endif()
    get_target_property(from ${library} BRICKRAY_LAYER)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(to ${link} BRICKRAY_LAYER)
      if("${to}" MATCHES "-NOTFOUND$")
        continue()  # not one of ours: system and third-party libraries
      endif()
      _brickray_layer_allows(${from} ${to} allowed)
      if(NOT allowed)
        message(FATAL_ERROR
                "Layering: ${library} (layer ${from}) may not link ${link} (layer ${to}). A library links only lower "
                "layers (base -> framework | ecs | kestrine | velk -> tarnlock -> game), never across framework, "
                "ecs, kestrine and velk, and inside a group only earlier steps (velk.page_store -> velk.tree_store "
                "-> velk.database -> velk.tools; game.core -> game.voxel -> game -> game.program). See the top of "
                "cmake/Brickray.cmake.")
      endif()
    endforeach()
  endforeach()
endfunction()

function(_brickray_sources out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(list_file IN LISTS nested)
    get_filename_component(nested_dir "${list_file}" DIRECTORY)
    list(FILTER all EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# brickray_library(NAME name [LAYER layer] [DEPS targets...] [TEST_DEPS targets...])
function(brickray_library)
  cmake_parse_arguments(ARG "" "NAME;LAYER" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_LAYER)
    _brickray_default_layer(ARG_LAYER)
  endif()
  _brickray_layer_fields(${ARG_LAYER} unused_level unused_group unused_step)
  _brickray_sources(all)
  set(lib ${all})
  list(FILTER lib EXCLUDE REGEX "(_test|_bench|_fuzz|_main)\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(stress_tests ${tests})
  list(FILTER stress_tests INCLUDE REGEX "_stress_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_stress_test\\.cpp$")
  set(benches ${all})
  list(FILTER benches INCLUDE REGEX "_bench\\.cpp$")
  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")

  if(lib)
    add_library(${ARG_NAME} STATIC ${lib})
    target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()

  set_property(TARGET ${ARG_NAME} PROPERTY BRICKRAY_LAYER ${ARG_LAYER})
  set_property(GLOBAL APPEND PROPERTY BRICKRAY_LIBRARIES ${ARG_NAME})

  if(tests)
    add_executable(${ARG_NAME}_tests ${tests})
    target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} brickray_test_main GTest::gmock)
    brickray_use_allocator(${ARG_NAME}_tests)
    gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES LABELS ${ARG_NAME})
  endif()
  if(stress_tests)
    add_executable(${ARG_NAME}_stress_tests ${stress_tests})
    target_link_libraries(${ARG_NAME}_stress_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} brickray_test_main GTest::gmock)
    brickray_use_allocator(${ARG_NAME}_stress_tests)
    gtest_discover_tests(${ARG_NAME}_stress_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES LABELS "stress;${ARG_NAME}")
  endif()
  if(benches AND BRICKRAY_BENCH)
    add_executable(${ARG_NAME}_bench ${benches})
    target_link_libraries(${ARG_NAME}_bench PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} benchmark::benchmark_main)
    brickray_use_allocator(${ARG_NAME}_bench)
  endif()
  if(fuzzers AND BRICKRAY_FUZZ)
    foreach(src IN LISTS fuzzers)
      get_filename_component(fuzz_name "${src}" NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_link_libraries(${fuzz_name} PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY BRICKRAY_FUZZERS ${fuzz_name})
    endforeach()
  endif()
endfunction()

# Programs and test executables get the process allocator (mimalloc with the allocation-failure stop).
function(brickray_use_allocator target)
  if(BRICKRAY_USE_MIMALLOC)
    target_link_libraries(${target} PRIVATE brickray_allocator)
  endif()
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/Shaders.cmake")
