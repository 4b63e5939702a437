# CFF subsetter harness.
orvik_add_fuzzer(NAME fuzz_cff SOURCES fuzz_cff.cc LIBS orvik_font)
