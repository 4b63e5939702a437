# The font file reader and the TrueType subsetter.
orvik_add_fuzzer(NAME fuzz_font SOURCES fuzz_font.cc LIBS orvik_font)
