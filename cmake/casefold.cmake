# The simple case folding table of kavo_base, generated from the Unicode Character Database's
# CaseFolding.txt (Debian's unicode-data package) so that both builds compare letter case alike.

set(KAVO_CASE_FOLDING /usr/share/unicode/CaseFolding.txt CACHE FILEPATH "CaseFolding.txt de Unicode")
if(NOT EXISTS ${KAVO_CASE_FOLDING})
  message(FATAL_ERROR "falta ${KAVO_CASE_FOLDING}: instala el paquete unicode-data (scripts/bootstrap)")
endif()
find_program(KAVO_PYTHON3 python3 REQUIRED)

set(casefold_script ${CMAKE_SOURCE_DIR}/src/base/casefold_gen.py)
set(casefold_cpp ${CMAKE_BINARY_DIR}/generated/casefold_table.cpp)
add_custom_command(
  OUTPUT ${casefold_cpp}
  COMMAND ${KAVO_PYTHON3} ${casefold_script} ${KAVO_CASE_FOLDING} ${casefold_cpp}
  DEPENDS ${casefold_script} ${KAVO_CASE_FOLDING}
  COMMENT "Generating the case folding table from ${KAVO_CASE_FOLDING}"
  VERBATIM)
target_sources(kavo_base PRIVATE ${casefold_cpp})
