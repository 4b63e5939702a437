# The stamp's fonts: the standard faces, TrueType and OpenType files embedded as subsets,
# and hostile font files, checked with pdftotext, pdffonts, pdftoppm, qpdf and fonttools.
orvik_add_test(NAME test_fonts SOURCES test_fonts.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_fonts orvik-stamp)
target_compile_definitions(test_fonts PRIVATE
    ORVIK_FONT_TOOL="${CMAKE_CURRENT_SOURCE_DIR}/fonts/font_tool.py")
