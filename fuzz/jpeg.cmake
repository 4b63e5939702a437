# JPEG codec harnesses: the header probe and the decoder.
orvik_add_fuzzer(NAME fuzz_jpeg_info SOURCES fuzz_jpeg_info.cc LIBS orvik_jpeg)
orvik_add_fuzzer(NAME fuzz_jpeg SOURCES fuzz_jpeg.cc LIBS orvik_jpeg)
