# The optional stamp features, through orvik-stamp and the job record, checked with real readers.
orvik_add_test(NAME test_extras SOURCES test_extras.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_extras orvik-stamp)
