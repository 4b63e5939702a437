orvik_add_test(NAME test_png SOURCES test_png.cpp
               LIBS orvik_png orvik_flate PNG::PNG ZLIB::ZLIB)
