# Writes a C++ source that holds the bytes of a file (any bytes, UTF-8 text
# included), so data the program carries (documents it must never read from
# disk) is compiled in unchanged.
#   cmake -DINPUT=file -DOUTPUT=out.cpp -DNAMESPACE=kl::x -DNAME=symbol -P embed_file.cmake
# The source defines `std::string_view NAMESPACE::NAME()`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr unsigned char bytes[${size} + 1] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view ${NAME}() { return std::string_view(reinterpret_cast<const char*>(bytes), ${size}); }\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
