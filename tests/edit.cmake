# Dictionary texts read and edited through the object view.
orvik_add_test(NAME test_pdf_edit SOURCES test_pdf_edit.cpp LIBS orvik_core)
# The references of object texts, and objects of the input as written.
orvik_add_test(NAME test_pdf_refs SOURCES test_pdf_refs.cpp LIBS orvik_core)
