# The font file reader and the TrueType subsetter.
orvik_add_fuzzer(NAME fuzz_font SOURCES fuzz_font.cc LIBS orvik_font)
# The face names of font files, as the font folder scan reads them.
orvik_add_fuzzer(NAME fuzz_font_names SOURCES fuzz_font_names.cc LIBS orvik_font)
# Text shaped in the test fonts and written as a stamp's text.
orvik_add_fuzzer(NAME fuzz_shape SOURCES fuzz_shape.cc LIBS orvik_core)
