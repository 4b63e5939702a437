# A stamp's record in its pages and its optional-content group: read back with qpdf, shown and
# hidden as pdftoppm and Ghostscript render them.
orvik_add_test(NAME test_identity SOURCES test_identity.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_identity orvik-stamp)
