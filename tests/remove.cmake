# Stamps taken out again and replaced: the page renders and reads as before the stamp (pdftoppm,
# pdftotext), in every output mode, signed (pdfsig) and encrypted.
orvik_add_test(NAME test_remove SOURCES test_remove.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_remove orvik-stamp)
