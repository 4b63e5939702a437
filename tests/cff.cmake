# The CFF subsetter: real fonts subset and read back with fontTools, and a table of broken tables.
orvik_add_test(NAME test_cff SOURCES test_cff.cpp LIBS orvik_font orvik_test_support)
target_compile_definitions(test_cff PRIVATE
    ORVIK_CFF_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/cff_check.py")
