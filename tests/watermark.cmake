# Watermark layouts (fitted, diagonal, tiled, outlined, boxed, linked), checked with real readers.
orvik_add_test(NAME test_watermark SOURCES test_watermark.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_watermark orvik-stamp)
