# Configures small scratch trees that use cmake/Brickray.cmake and checks which links the layering refuses.
# Run by CTest: cmake -DBRICKRAY_SOURCE_DIR=<source> -DWORK_DIR=<scratch folder> -P cmake/layering_test.cmake

cmake_policy(VERSION 3.25)

# name | libraries, each folder:deps[:LAYER[:includes]], space-separated | "ok" or a fragment of the refusal
# [| more files, each path=includes, space-separated].
# deps and includes are comma-separated; a dep written tests=x is one of the tests' (TEST_DEPS). The includes go into
# the library's header <folder>/<name>.h, which makes a header-only library, unless they start with "+": then a
# source <name>.cpp includes that header as well. An include written <path> is included in angle brackets. The
# more files get their includes appended (and are made when missing); a *_bench.cpp among them is a benchmark,
# which a scratch tree does not build.
set(cases
    "lower tiers|base/a: kestrine/k:a velk/database/d:a game/voxel/v:k,d|ok"
    "velk steps|velk/page_store/p: velk/tree_store/t:p velk/database/d:p,t velk/compare/c:d|ok"
    "game steps|game/world: game/zstd_context: game/voxel/v:world,zstd_context game/net/n:v,world game/client/c:n|ok"
    "an explicit layer|game/voxel/v: game/world/more/m:v:game|ok"
    "up|base/a:k kestrine/k:|a (layer base) may not link k (layer kestrine)"
    "across one tier|kestrine/k:f framework/f:|k (layer kestrine) may not link f (layer framework)"
    "velk backwards|velk/page_store/p:t velk/tree_store/t:|p (layer velk.page_store) may not link t (layer velk.tree_store)"
    "game backwards|game/voxel/v:n game/net/n:|v (layer game.voxel) may not link n (layer game)"
    "core to voxel|game/world:v game/voxel/v:|world (layer game.core) may not link v (layer game.voxel)"
    "unknown layer|game/x/x::game.nowhere|Unknown layer 'game.nowhere'"
    "a cycle|game/a/a:b game/b/b:a|a links itself through the libraries it links"
    "includes of what it links|game/net/n::: game/net/more/m:n::game/net/n/n.h game/srv/s:m::+game/net/n/n.h,game/srv/s/s.h|ok"
    "an include up|base/a:::kestrine/k/k.h kestrine/k:::|a (layer base) may not include kestrine/k/k.h of k (layer kestrine)"
    "an include across|kestrine/k:::+framework/f/f.h framework/f:::|k (layer kestrine) may not include framework/f/f.h of f"
    "an include of what it does not link|game/srv/s:n:: game/net/n:::game/srv/s/s.h|n includes game/srv/s/s.h of s (in game/net/n/n.h) without linking s"
    "an own header's include from a source|game/net/n:::+game/srv/s/s.h game/srv/s:::|n includes game/srv/s/s.h of s (in game/net/n/n.h) without linking s"
    "a header only another library's source includes|game/voxel/n:::+ game/srv/s:n::+|n (layer game.voxel) may not include game/srv/s/s.h of s (layer game)|game/voxel/n/n_extra.h=game/srv/s/s.h game/srv/s/s.cpp=game/voxel/n/n_extra.h"
    "an include in angle brackets|game/net/n:::<game/srv/s/s.h> game/srv/s:::|n includes game/srv/s/s.h of s (in game/net/n/n.h) without linking s"
    "system headers in angle brackets|game/net/n:::<vector>,<cstdint>,<s/s.h>,<game/net/absent.h> game/net/n/s:::|ok"
    "a fixture reaches what the tests link|game/net/n:tests=s:: game/srv/s:n::|ok|game/net/n/n_fixture.h=game/srv/s/s.h game/net/n/n_bench.cpp=game/net/n/n_fixture.h"
    "a header no test includes reaches only the links|game/net/n:tests=s:: game/srv/s:n::|n includes game/srv/s/s.h of s (in game/net/n/n_extra.h) without linking s|game/net/n/n_extra.h=game/srv/s/s.h")

# The #include lines for `includes`: "..." unless written <...>.
function(_layering_include_lines includes out)
  set(lines "")
  foreach(included IN LISTS includes)
    if(included MATCHES "^<.*>$")
      string(APPEND lines "#include ${included}\n")
    else()
      string(APPEND lines "#include \"${included}\"\n")
    endif()
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 entries)
  list(GET parts 2 expected)
  set(more_files "")
  list(LENGTH parts part_count)
  if(part_count GREATER 3)
    list(GET parts 3 more_files)
    string(REPLACE " " ";" more_files "${more_files}")
  endif()
  string(REPLACE " " ";" entries "${entries}")
  math(EXPR index "${index} + 1")
  set(root "${WORK_DIR}/case${index}")
  file(REMOVE_RECURSE "${root}")
  set(adds "")
  set(languages NONE)
  foreach(entry IN LISTS entries)
    string(REPLACE ":" ";" fields "${entry}")
    list(LENGTH fields count)
    list(GET fields 0 folder)
    get_filename_component(library "${folder}" NAME)
    set(deps "")
    set(test_deps "")
    if(count GREATER 1)
      list(GET fields 1 all_deps)
      string(REPLACE "," ";" all_deps "${all_deps}")
      foreach(dep IN LISTS all_deps)
        if(dep MATCHES "^tests=(.*)$")
          string(APPEND test_deps " ${CMAKE_MATCH_1}")
        else()
          string(APPEND deps " ${dep}")
        endif()
      endforeach()
    endif()
    set(layer "")
    if(count GREATER 2)
      list(GET fields 2 layer_name)
      if(NOT layer_name STREQUAL "")
        set(layer "LAYER ${layer_name}")
      endif()
    endif()
    if(count GREATER 3)
      list(GET fields 3 includes)
      if(includes MATCHES "^\\+")
        string(SUBSTRING "${includes}" 1 -1 includes)
        file(WRITE "${root}/${folder}/${library}.cpp" "#include \"${folder}/${library}.h\"\n")
        set(languages CXX)
      endif()
      string(REPLACE "," ";" includes "${includes}")
      set(lines "")
      _layering_include_lines("${includes}" lines)
      file(WRITE "${root}/${folder}/${library}.h" "${lines}")
    endif()
    file(WRITE "${root}/${folder}/CMakeLists.txt"
         "brickray_library(NAME ${library} ${layer} DEPS${deps} TEST_DEPS${test_deps})\n")
    string(APPEND adds "add_subdirectory(${folder})\n")
  endforeach()
  foreach(more IN LISTS more_files)
    string(REGEX MATCH "^([^=]+)=(.*)$" unused "${more}")
    set(path "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" includes "${CMAKE_MATCH_2}")
    _layering_include_lines("${includes}" lines)
    file(APPEND "${root}/${path}" "${lines}")
    if(path MATCHES "\\.cpp$")
      set(languages CXX)
    endif()
  endforeach()
  file(WRITE "${root}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(Scratch ${languages})\n"
       "include(\"${BRICKRAY_SOURCE_DIR}/cmake/Brickray.cmake\")\n${adds}brickray_check_layering()\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${root}" -B "${root}/build" RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected STREQUAL "ok")
    if(NOT result EQUAL 0)
      string(APPEND failures "\n${name}: refused, expected accepted: ${err}")
    endif()
  else()
    string(FIND "${err}" "${expected}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      string(APPEND failures "\n${name}: expected a refusal with '${expected}', got (${result}): ${err}")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "Layering cases failed:${failures}")
endif()
