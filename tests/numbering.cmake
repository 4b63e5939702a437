# Numbers that run on across the files of a batch (--continue-numbers, --manifest), read back
# with pdftotext.
orvik_add_test(NAME test_numbering SOURCES test_numbering.cpp LIBS orvik_test_support)
add_dependencies(test_numbering orvik-stamp)
