# brickray_shaders(TARGET lib NAMESPACE ns SOURCES a.comp ... [INCLUDE_DIRS dirs...])
# Compiles each GLSL source to SPIR-V at build time with glslc (Vulkan 1.2, warnings as errors, a depfile so edits
# of included blocks rebuild it) and embeds the words in `lib`: `ns::<file name with . as _>` is a
# std::span<const std::uint32_t>, declared in the generated header <lib>_shaders.h (include it by that name).
find_program(BRICKRAY_GLSLC glslc REQUIRED)

function(brickray_shaders)
  cmake_parse_arguments(ARG "" "TARGET;NAMESPACE" "SOURCES;INCLUDE_DIRS" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/shaders")
  file(MAKE_DIRECTORY "${out_dir}")
  set(include_flags -I "${PROJECT_SOURCE_DIR}/game/client/graphics/shaders")
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    list(APPEND include_flags -I "${dir}")
  endforeach()
  set(header "${out_dir}/${ARG_TARGET}_shaders.h")
  set(declarations "")
  set(generated "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(file_name "${source}" NAME)
    string(REPLACE "." "_" symbol "${file_name}")
    set(spv "${out_dir}/${file_name}.spv")
    set(cpp "${out_dir}/${file_name}.cpp")
    add_custom_command(
      OUTPUT "${spv}"
      COMMAND "${BRICKRAY_GLSLC}" --target-env=vulkan1.2 -Werror -O ${include_flags} -MD -MF "${spv}.d"
              -o "${spv}" "${CMAKE_CURRENT_SOURCE_DIR}/${source}"
      DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${source}"
      DEPFILE "${spv}.d"
      COMMENT "Compiling shader ${file_name}"
      VERBATIM)
    add_custom_command(
      OUTPUT "${cpp}"
      COMMAND "${CMAKE_COMMAND}" -DINPUT=${spv} -DOUTPUT=${cpp} -DSYMBOL=${symbol} -DNAMESPACE=${ARG_NAMESPACE}
              -DHEADER=${ARG_TARGET}_shaders.h -P "${PROJECT_SOURCE_DIR}/cmake/EmbedSpirv.cmake"
      DEPENDS "${spv}" "${PROJECT_SOURCE_DIR}/cmake/EmbedSpirv.cmake"
      VERBATIM)
    list(APPEND generated "${cpp}")
    string(APPEND declarations "extern const std::span<const std::uint32_t> ${symbol};\n")
  endforeach()
  file(GENERATE OUTPUT "${header}" CONTENT
       "#pragma once\n// Generated: embedded SPIR-V of ${ARG_TARGET}.\n#include <cstdint>\n#include <span>\nnamespace ${ARG_NAMESPACE} {\n${declarations}}  // namespace ${ARG_NAMESPACE}\n")
  target_sources(${ARG_TARGET} PRIVATE ${generated})
  target_include_directories(${ARG_TARGET} PUBLIC "${out_dir}")
endfunction()
