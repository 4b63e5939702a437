# Harnesses of the reader, its cross-reference chain check, the whole stamp call, the job
# interface (its options and a memory run), the import of another PDF's page and the PNG
# decoder.
orvik_add_fuzzer(NAME fuzz_load SOURCES fuzz_load.cc LIBS orvik_core)
orvik_add_fuzzer(NAME fuzz_xref SOURCES fuzz_xref.cc LIBS orvik_core)
orvik_add_fuzzer(NAME fuzz_object SOURCES fuzz_object.cc LIBS orvik_core)
orvik_add_fuzzer(NAME fuzz_xmp SOURCES fuzz_xmp.cc LIBS orvik_core)
orvik_add_fuzzer(NAME fuzz_stamp SOURCES fuzz_stamp.cc ${PROJECT_SOURCE_DIR}/tests/flate_zlib.cpp
                 LIBS orvik_core ZLIB::ZLIB)
orvik_add_fuzzer(NAME fuzz_png SOURCES fuzz_png.cc LIBS orvik_core ZLIB::ZLIB)
orvik_add_fuzzer(NAME fuzz_job SOURCES fuzz_job.cc LIBS orvik_core)
orvik_add_fuzzer(NAME fuzz_import SOURCES fuzz_import.cc LIBS orvik_core)
orvik_add_fuzzer(NAME fuzz_crypt SOURCES fuzz_crypt.cc LIBS orvik_core)
