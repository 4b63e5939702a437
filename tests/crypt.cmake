# Hashes and ciphers: the published vectors, and OpenSSL (linked into the test only) on random
# keys and lengths.
find_package(OpenSSL REQUIRED)
orvik_add_test(NAME test_crypt SOURCES test_crypt.cpp LIBS orvik_crypt OpenSSL::Crypto)
