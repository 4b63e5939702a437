# Flate codec harnesses: the two inflaters against zlib and the plain reference decoder, and the
# deflater's streams back through zlib and both inflaters.
orvik_add_fuzzer(NAME fuzz_inflate SOURCES fuzz_inflate.cc
                 ${PROJECT_SOURCE_DIR}/tests/flate_ref_inflate.cpp
                 ${PROJECT_SOURCE_DIR}/tests/flate_zlib.cpp
                 LIBS orvik_flate orvik_inflate ZLIB::ZLIB)
orvik_add_fuzzer(NAME fuzz_deflate SOURCES fuzz_deflate.cc LIBS orvik_flate orvik_inflate ZLIB::ZLIB)
