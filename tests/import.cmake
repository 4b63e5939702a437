# A page of another PDF as the stamp, through orvik-stamp, checked with real readers.
orvik_add_test(NAME test_import SOURCES test_import.cpp LIBS orvik_test_support)
add_dependencies(test_import orvik-stamp)
