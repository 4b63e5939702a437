orvik_add_test(NAME test_png SOURCES test_png.cpp
               LIBS orvik_png orvik_flate orvik_test_support PNG::PNG ZLIB::ZLIB)
add_dependencies(test_png orvik-stamp)
