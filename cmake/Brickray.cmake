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
# test, benchmark and fuzz executables (TEST_DEPS) are not checked. An #include of another library's header in a
# library's headers, or in what is built into it, is a reach as well: it must follow the layers and a link (see
# brickray_check_layering), so a header-only reach cannot go where a link may not.

# How long CTest waits for a test executable to list its tests before a run: generously, as an instrumented executable
# started on two busy cores waited over a minute for its first turn (only a listing that never ends waits this long).
set(BRICKRAY_DISCOVERY_TIMEOUT 600)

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

# Whether a library of layer `from` may link one of layer `to` (worked out once per pair of layers).
function(_brickray_layer_allows from to out)
  get_property(allowed GLOBAL PROPERTY "_brickray_allows_${from}_${to}")
  if("${allowed}" STREQUAL "")
    _brickray_layer_fields(${from} from_level from_group from_step)
    _brickray_layer_fields(${to} to_level to_group to_step)
    if(from STREQUAL to OR to_level LESS from_level
       OR (to_level EQUAL from_level AND to_group STREQUAL from_group AND to_step LESS from_step))
      set(allowed TRUE)
    else()
      set(allowed FALSE)
    endif()
    set_property(GLOBAL PROPERTY "_brickray_allows_${from}_${to}" ${allowed})
  endif()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# Our libraries that `library` links directly (from the target's own link list, so links added outside
# brickray_library count as well; system and third-party libraries are left out).
function(_brickray_links library out)
  get_property(known GLOBAL PROPERTY "_brickray_links_of_${library}" SET)
  if(known)
    get_property(ours GLOBAL PROPERTY "_brickray_links_of_${library}")
    set(${out} ${ours} PARENT_SCOPE)
    return()
  endif()
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${library} LINK_LIBRARIES)
  endif()
  set(ours "")
  # Compared as text: a library may well be called "n" or "off", which if() would read as false.
  if(NOT "${links}" STREQUAL "" AND NOT "${links}" MATCHES "-NOTFOUND$")
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        get_target_property(layer ${link} BRICKRAY_LAYER)
        if(NOT "${layer}" MATCHES "-NOTFOUND$")
          list(APPEND ours ${link})
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY "_brickray_links_of_${library}" "${ours}")
  set(${out} ${ours} PARENT_SCOPE)
endfunction()

# Every library `library` links, directly or through others (worked out once per library). A library that links
# itself through others is in its own list, at least the first one of a cycle to be worked out.
function(_brickray_reachable library out)
  get_property(known GLOBAL PROPERTY "_brickray_reached_by_${library}" SET)
  if(known)
    get_property(reached GLOBAL PROPERTY "_brickray_reached_by_${library}")
    set(${out} ${reached} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "_brickray_reached_by_${library}" "")  # while worked out: ends a walk round a cycle
  _brickray_links(${library} reached)
  foreach(link IN LISTS reached)
    _brickray_reachable(${link} more)
    list(APPEND reached ${more})
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set_property(GLOBAL PROPERTY "_brickray_reached_by_${library}" "${reached}")
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# Stops the configuration when a library of layer `from` may not reach `target` (`what`: "link", or "include
# <header> of").
function(_brickray_check_reach library from what target)
  get_target_property(to ${target} BRICKRAY_LAYER)
  _brickray_layer_allows(${from} ${to} allowed)
  if(NOT allowed)
    message(FATAL_ERROR
            "Layering: ${library} (layer ${from}) may not ${what} ${target} (layer ${to}). A library links only lower "
            "layers (base -> framework | ecs | kestrine | velk -> tarnlock -> game), never across framework, "
            "ecs, kestrine and velk, and inside a group only earlier steps (velk.page_store -> velk.tree_store "
            "-> velk.database -> velk.tools; game.core -> game.voxel -> game -> game.program). See the top of "
            "cmake/Brickray.cmake.")
  endif()
endfunction()

# The library whose folder holds `file`: the nearest folder above it with a CMakeLists.txt decides, and when that
# folder is no library's (a program's), or there is none, the file is nobody's (empty). Reads the folder-to-library
# variables set by brickray_check_layering.
function(_brickray_owner file out)
  get_filename_component(dir "${file}" DIRECTORY)
  string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/" at)
  while(at EQUAL 0 AND NOT dir STREQUAL PROJECT_SOURCE_DIR)
    if(DEFINED "_brickray_library_in_${dir}")
      set(${out} "${_brickray_library_in_${dir}}" PARENT_SCOPE)
      return()
    endif()
    if(EXISTS "${dir}/CMakeLists.txt")
      break()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
    string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/" at)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Reads the files in the list named by `queue_var` and the files of `library`'s own they include, except those
# already in the list named by `seen_var` (which grows by what is read). With CHECK, an include of another library's
# header must follow the layers from `from` and name one of the libraries in the list named by `allowed_var`; with
# FOLLOW, only the library's own files are followed. Both forms of #include count, "..." and <...>, when they name a
# file of the source tree: the project root is every library's include folder, searched before the system's, so
# <...> naming a project path is that file, and a system header names none.
function(_brickray_follow_includes library from queue_var seen_var allowed_var mode)
  set(queue ${${queue_var}})
  set(seen ${${seen_var}})
  set(allowed ${${allowed_var}})
  set(included_libraries "")
  get_target_property(own_dir ${library} SOURCE_DIR)
  list(LENGTH queue left)
  while(left GREATER 0)
    list(POP_FRONT queue file)
    get_filename_component(file_dir "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*(\"[^\"]+\"|<[^>]+>)")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">].*$" "\\1;\\2" included "${line}")
      list(POP_FRONT included delimiter)
      if(EXISTS "${PROJECT_SOURCE_DIR}/${included}" AND NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${included}")
        get_filename_component(path "${PROJECT_SOURCE_DIR}/${included}" ABSOLUTE)
      elseif(delimiter STREQUAL "\"" AND EXISTS "${file_dir}/${included}")
        get_filename_component(path "${file_dir}/${included}" ABSOLUTE)
      else()
        continue()  # not in the source tree: a system or generated header
      endif()
      if(mode STREQUAL "FOLLOW")
        string(FIND "${path}" "${own_dir}/" at)
        if(NOT at EQUAL 0)
          continue()  # outside the library's folder: nobody's own to follow
        endif()
      endif()
      _brickray_owner("${path}" owner)
      if("${owner}" STREQUAL "")
        continue()
      endif()
      if(owner STREQUAL library)
        if(NOT path IN_LIST seen)
          list(APPEND seen "${path}")
          list(APPEND queue "${path}")
        endif()
        continue()
      endif()
      if(NOT mode STREQUAL "CHECK" OR owner IN_LIST included_libraries)
        continue()  # one include of each other library is enough to check the reach
      endif()
      list(APPEND included_libraries ${owner})
      file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${path}")
      _brickray_check_reach(${library} ${from} "include ${shown} of" ${owner})
      if(NOT owner IN_LIST allowed)
        file(RELATIVE_PATH source_shown "${PROJECT_SOURCE_DIR}" "${file}")
        message(FATAL_ERROR
                "Layering: ${library} includes ${shown} of ${owner} (in ${source_shown}) without linking "
                "${owner}. A library reaches another's headers only through a link (DEPS), so that the layers see "
                "the reach; what no link may reach belongs on a lower library.")
      endif()
    endforeach()
    list(LENGTH queue left)
  endwhile()
  set(${seen_var} ${seen} PARENT_SCOPE)
endfunction()

# Checks every library against the layers; called once every folder has been added, so that libraries defined
# later are seen too. A library reaches another by a link, or by an include of the other's header in a file of its
# own (see _brickray_follow_includes). A reach must follow the layers; an include must also follow a link, direct or
# through others, so that no header-only reach goes where a link may not; and links form no cycle.
#
# Every header in a library's folder is read, whoever includes it: a header that only another library's sources
# include is still this library's reach. What is built into the library, and every header that serves more than its
# tests, are held to its links; a header that only its tests, benchmarks and fuzzers include (a fixture) may reach
# what they link (TEST_DEPS) as well. Files are read whenever the build is configured (scripts/build configures on
# every run).
function(brickray_check_layering)
  get_property(libraries GLOBAL PROPERTY BRICKRAY_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(dir ${library} SOURCE_DIR)
    set("_brickray_library_in_${dir}" ${library})
  endforeach()
  foreach(library IN LISTS libraries)
    get_target_property(from ${library} BRICKRAY_LAYER)
    _brickray_links(${library} links)
    foreach(link IN LISTS links)
      _brickray_check_reach(${library} ${from} link ${link})
    endforeach()
    _brickray_reachable(${library} reached)
    if(library IN_LIST reached)
      message(FATAL_ERROR "Layering: ${library} links itself through the libraries it links (a cycle). Links go "
                          "only downwards: move what the two sides share onto a lower library.")
    endif()

    get_target_property(dir ${library} SOURCE_DIR)
    set(sources "")
    get_target_property(listed ${library} SOURCES)
    if(NOT "${listed}" MATCHES "-NOTFOUND$")
      foreach(source IN LISTS listed)
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
        if(EXISTS "${source}")
          list(APPEND sources "${source}")
        endif()
      endforeach()
    endif()
    set(seen ${sources})
    _brickray_follow_includes(${library} ${from} sources seen reached CHECK)

    _brickray_folder_files("${dir}" "*.h" headers)
    if(headers AND seen)
      list(REMOVE_ITEM headers ${seen})
    endif()
    # Of the headers left, those the tests reach are set aside, to be checked last against what the tests link too.
    set(seen_with_tests ${seen})
    set(fixtures "")
    if(headers)
      _brickray_folder_files("${dir}" "*.cpp" test_files)
      list(FILTER test_files INCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$")
      list(APPEND seen_with_tests ${test_files})
      _brickray_follow_includes(${library} ${from} test_files seen_with_tests reached FOLLOW)
      set(fixtures ${seen_with_tests})
      if(seen OR test_files)
        list(REMOVE_ITEM fixtures ${seen} ${test_files})
      endif()
      if(fixtures)
        list(REMOVE_ITEM headers ${fixtures})
      endif()
    endif()
    list(APPEND seen_with_tests ${headers})
    _brickray_follow_includes(${library} ${from} headers seen_with_tests reached CHECK)

    get_target_property(test_deps ${library} BRICKRAY_TEST_DEPS)
    foreach(test_dep IN LISTS test_deps)
      if(TARGET ${test_dep})
        get_target_property(layer ${test_dep} BRICKRAY_LAYER)
        if(NOT "${layer}" MATCHES "-NOTFOUND$")
          _brickray_reachable(${test_dep} more)
          list(APPEND reached ${test_dep} ${more})
        endif()
      endif()
    endforeach()
    _brickray_follow_includes(${library} ${from} fixtures seen_with_tests reached CHECK)
  endforeach()
endfunction()

# The files of a library's folder that match `pattern`, below nested folders too but not below one that has a
# CMakeLists.txt of its own (another library's or program's).
function(_brickray_folder_files dir pattern out)
  file(GLOB_RECURSE all "${dir}/${pattern}")
  file(GLOB_RECURSE nested "${dir}/*/CMakeLists.txt")
  foreach(list_file IN LISTS nested)
    get_filename_component(nested_dir "${list_file}" DIRECTORY)
    list(FILTER all EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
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
  set_property(TARGET ${ARG_NAME} PROPERTY BRICKRAY_TEST_DEPS "${ARG_TEST_DEPS}")
  set_property(GLOBAL APPEND PROPERTY BRICKRAY_LIBRARIES ${ARG_NAME})

  if(tests)
    add_executable(${ARG_NAME}_tests ${tests})
    target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} brickray_test_main GTest::gmock)
    brickray_use_allocator(${ARG_NAME}_tests)
    brickray_lean_test_flags(${ARG_NAME}_tests)
    gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${BRICKRAY_DISCOVERY_TIMEOUT}
                         NO_PRETTY_VALUES PROPERTIES LABELS ${ARG_NAME})
  endif()
  if(stress_tests)
    add_executable(${ARG_NAME}_stress_tests ${stress_tests})
    target_link_libraries(${ARG_NAME}_stress_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} brickray_test_main GTest::gmock)
    brickray_use_allocator(${ARG_NAME}_stress_tests)
    brickray_lean_test_flags(${ARG_NAME}_stress_tests)
    gtest_discover_tests(${ARG_NAME}_stress_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${BRICKRAY_DISCOVERY_TIMEOUT}
                         NO_PRETTY_VALUES PROPERTIES LABELS "stress;${ARG_NAME}")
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

# GCC's may-be-uninitialised analysis at -O1 reports values inside std::optional, std::variant and the abseil containers
# that every path sets (it cannot follow their engaged flags without the inlining -O2 does): test sources and the -O1
# sanitizer trees leave that one warning out; the program's -O2 build keeps it.
#
# Test sources are compiled far more often than they are stepped through, and their compile time is mostly spent on
# optimising and describing code that runs once: in the default build they get light optimisation and line tables
# only (a third less compile time; backtraces keep their lines). The code under test keeps the build's flags. Off
# with -DBRICKRAY_LEAN_TESTS=OFF, for stepping through a test with its locals.
function(brickray_lean_test_flags target)
  if(BRICKRAY_LEAN_TESTS)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Wno-maybe-uninitialized>)
    endif()
  endif()
endfunction()

# Programs and test executables get the process allocator (mimalloc with the allocation-failure stop).
function(brickray_use_allocator target)
  if(BRICKRAY_USE_MIMALLOC)
    target_link_libraries(${target} PRIVATE brickray_allocator)
  endif()
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/Shaders.cmake")
