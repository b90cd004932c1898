# Writes SPIR-V words as a C++ array: cmake -DINPUT= -DOUTPUT= -DSYMBOL= -DNAMESPACE= -DHEADER= -P EmbedSpirv.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR remainder "${length} % 8")
if(NOT remainder EQUAL 0 OR length EQUAL 0)
  message(FATAL_ERROR "${INPUT} is not whole 32-bit words")
endif()
# Little-endian bytes to words: "aabbccdd" -> 0xddccbbaa.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
string(REGEX REPLACE "(([^,]*,){8})" "\\1\n" words "${words}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}.\n#include \"${HEADER}\"\nnamespace ${NAMESPACE} {\nnamespace {\nconst std::uint32_t words[] = {\n${words}};\n}  // namespace\nconst std::span<const std::uint32_t> ${SYMBOL}(words);\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
