# The input and output files of a run: an input that changes during the call fails it and
# leaves every file as it was; the runs of an output copied from the input file in the kernel
# are the bytes a run in memory writes. Outputs checked with qpdf.
orvik_add_test(NAME test_file_io SOURCES test_file_io.cpp LIBS orvik_core orvik_test_support)
