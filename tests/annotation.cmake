# Stamps as annotations: their kind and flags as qpdf reads them, rendered as the content stamp
# is, and certified files (a DocMDP signature made with openssl) that allow annotations.
orvik_add_test(NAME test_annotation SOURCES test_annotation.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_annotation orvik-stamp)
