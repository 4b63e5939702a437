orvik_add_test(NAME test_flate SOURCES test_flate.cpp LIBS orvik_flate ZLIB::ZLIB)
