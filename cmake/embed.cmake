# kavo_embed(TARGET FILE SYMBOL)
#
# Compiles FILE into TARGET as bytes. Code includes "embedded/SYMBOL.h" and calls
# kavo::embedded::SYMBOL(), which returns the file's contents as a std::string_view. The bytes are
# regenerated at build time whenever FILE changes; the file itself is part of the source tree.
#
# The same file is also the generator: run in script mode (cmake -P) it writes the two files.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(WRITE "${HEADER}" "#pragma once\n// Generated from ${INPUT} by cmake/embed.cmake.\n#include <string_view>\n\nnamespace kavo::embedded {\nstd::string_view ${SYMBOL}();\n}\n")
  file(WRITE "${CPP}" "// Generated from ${INPUT} by cmake/embed.cmake.\n#include \"embedded/${SYMBOL}.h\"\n\nnamespace kavo::embedded {\nnamespace {\nconst unsigned char data[${size} + 1] = {\n${bytes}0};\n}\nstd::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(data), ${size}}; }\n}  // namespace kavo::embedded\n")
  return()
endif()

set(KAVO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kavo_embed target file symbol)
  set(dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(cpp ${dir}/${symbol}.cpp)
  set(header ${dir}/${symbol}.h)
  add_custom_command(
    OUTPUT ${cpp} ${header}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DCPP=${cpp} -DHEADER=${header} -DSYMBOL=${symbol} -P ${KAVO_EMBED_SCRIPT}
    DEPENDS ${file} ${KAVO_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp} ${header})
endfunction()
