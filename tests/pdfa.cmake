# PDF/A inputs (made by Ghostscript, and the corpus's own) keep their level after every kind
# of stamp, by the rule check of tests/pdfa_rules.py, or the stamp fails naming the rule.
# Debian's python3 carries fontTools (python3-fonttools); the test skips (77) without it,
# Ghostscript or qpdf.
find_program(ORVIK_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ORVIK_SYSTEM_PYTHON)
    set(ORVIK_SYSTEM_PYTHON python3)
endif()
add_test(NAME pdfa_levels
         COMMAND ${ORVIK_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/pdfa_test.py
                 $<TARGET_FILE:orvik-stamp> ${PROJECT_SOURCE_DIR} ${ORVIK_CORPUS_DIR}/pdf)
set_tests_properties(pdfa_levels PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
