# Tests of the lexer, the byte buffer, the exported interface, the stamping path and the tool.
orvik_add_test(NAME test_pdf_lex SOURCES test_pdf_lex.cpp LIBS orvik_core)
orvik_add_test(NAME test_object SOURCES test_object.cpp LIBS orvik_core orvik_test_support)
orvik_add_test(NAME test_pdfa SOURCES test_pdfa.cpp LIBS orvik_core)
orvik_add_test(NAME test_bytebuf SOURCES test_bytebuf.cpp LIBS orvik_core)
add_library(orvik_test_support STATIC test_support.cpp)
target_link_libraries(orvik_test_support PUBLIC ZLIB::ZLIB)
target_include_directories(orvik_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(orvik_test_support PRIVATE -Wall -Wextra -Werror)
orvik_add_test(NAME test_api SOURCES test_api.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_api orvik orvik-stamp)
orvik_add_test(NAME test_reader SOURCES test_reader.cpp LIBS orvik_core orvik_test_support)
orvik_add_test(NAME test_stamp SOURCES test_stamp.cpp LIBS orvik_core orvik_test_support)
add_dependencies(test_stamp orvik-stamp)
orvik_add_test(NAME test_datetime SOURCES test_datetime.cpp LIBS orvik_core)
# The job interface: options by name, memory runs, progress, reports, threads (also run under
# -DORVIK_TSAN=ON).
orvik_add_test(NAME test_job SOURCES test_job.cpp LIBS orvik_core orvik_test_support)
orvik_add_test(NAME test_splice SOURCES test_splice.cpp LIBS orvik_core orvik_test_support)
# OpenSSL, linked into the test only, derives the file key and reads /Perms on its own.
find_package(OpenSSL REQUIRED)
orvik_add_test(NAME test_security SOURCES test_security.cpp LIBS orvik_core orvik_test_support
               OpenSSL::Crypto)
add_dependencies(test_security orvik-stamp)
