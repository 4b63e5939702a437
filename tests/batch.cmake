# orvik-stamp with several inputs: exit status, per-file messages, outputs that do not depend on
# the number of threads.
orvik_add_test(NAME test_batch SOURCES test_batch.cpp LIBS orvik_test_support)
add_dependencies(test_batch orvik-stamp)
