# The font file reader and the TrueType subsetter.
orvik_add_fuzzer(NAME fuzz_font SOURCES fuzz_font.cc LIBS orvik_font)
# The face names of font files, as the font folder scan reads them.
orvik_add_fuzzer(NAME fuzz_font_names SOURCES fuzz_font_names.cc LIBS orvik_font)
