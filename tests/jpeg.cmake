# JPEG codec: probe, decoder and encoder, checked against libjpeg-turbo.
orvik_add_test(NAME test_jpeg SOURCES test_jpeg.cpp jpeg_oracle.cpp LIBS orvik_jpeg JPEG::JPEG)
