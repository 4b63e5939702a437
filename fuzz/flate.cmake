# Flate codec harnesses: the two inflaters against zlib and the plain reference decoder, and the
# deflater against the reference deflater and zlib.
set(ORVIK_FLATE_REFERENCE ${PROJECT_SOURCE_DIR}/tests/flate_ref_inflate.cpp
                          ${PROJECT_SOURCE_DIR}/tests/flate_ref_deflate.cpp)
orvik_add_fuzzer(NAME fuzz_inflate SOURCES fuzz_inflate.cc ${ORVIK_FLATE_REFERENCE}
                 ${PROJECT_SOURCE_DIR}/tests/flate_zlib.cpp
                 LIBS orvik_flate orvik_inflate ZLIB::ZLIB)
orvik_add_fuzzer(NAME fuzz_deflate SOURCES fuzz_deflate.cc ${ORVIK_FLATE_REFERENCE}
                 LIBS orvik_flate orvik_inflate ZLIB::ZLIB)
