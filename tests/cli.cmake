# orvik-stamp's own edges: the end of the options, refused values, --dry-run and the notes it
# prints, checked with pdftotext, pdftoppm and qpdf.
orvik_add_test(NAME test_cli SOURCES test_cli.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_cli orvik-stamp)
