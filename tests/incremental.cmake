# Stamps appended as an update: the input's bytes kept, signatures still valid, damaged
# cross-reference data refused; checked with qpdf, poppler-utils and pdfsig.
orvik_add_test(NAME test_incremental SOURCES test_incremental.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_incremental orvik-stamp)
