# Shaping: the declarations of the libraries loaded at run time checked against their headers
# (libharfbuzz-dev and libfribidi-dev, for this test only), and shaped stamps checked against
# hb-shape and pdftotext.
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
    pkg_check_modules(ORVIK_SHAPING_HEADERS IMPORTED_TARGET harfbuzz fribidi)
endif()
if(ORVIK_SHAPING_HEADERS_FOUND)
    orvik_add_test(NAME test_shaping_abi SOURCES test_shaping_abi.cpp LIBS orvik_core)
    # Only the headers: the test links neither library.
    target_include_directories(test_shaping_abi PRIVATE ${ORVIK_SHAPING_HEADERS_INCLUDE_DIRS})
else()
    message(STATUS "libharfbuzz-dev or libfribidi-dev missing: test_shaping_abi not built")
endif()

orvik_add_test(NAME test_shaping SOURCES test_shaping.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_shaping orvik-stamp)
