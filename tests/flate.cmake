orvik_add_test(NAME test_flate
               SOURCES test_flate.cpp flate_ref_inflate.cpp flate_test_util.cpp flate_zlib.cpp
               LIBS orvik_flate orvik_inflate orvik_crypt ZLIB::ZLIB PNG::PNG)
