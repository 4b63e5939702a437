# The conformance run on the shared corpus: every PDF stamped five ways by this build's
# orvik-stamp and checked with qpdf, pdftotext, mutool and pdftoppm. The script skips (exit
# status 77) when the corpus folder or one of the readers is missing. The table and the failure
# evidence go into the build folder; docs/conformance.md is refreshed by running the script by
# hand.
add_test(NAME corpus_conformance
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/conformance.sh ${ORVIK_CORPUS_DIR}/pdf)
set_tests_properties(corpus_conformance PROPERTIES
    LABELS corpus
    SKIP_RETURN_CODE 77
    TIMEOUT 1800
    ENVIRONMENT "ORVIK_STAMP=$<TARGET_FILE:orvik-stamp>;ORVIK_CONFORMANCE_DOC=${CMAKE_CURRENT_BINARY_DIR}/conformance/conformance.md;ORVIK_CONFORMANCE_FAILURES=${CMAKE_CURRENT_BINARY_DIR}/conformance/failures.txt")

# What every stamped page of the corpus draws, compared with recorded digests
# (tests/data/corpus_content.txt, made by scripts/content_digests.py from the build before the
# page stream took over stored deflate blocks; a change that means to alter what pages draw
# makes it anew); every Flate page stream must also pass zlib with its checksum.
add_test(NAME corpus_content
         COMMAND bash -c "[ -d '${ORVIK_CORPUS_DIR}/pdf' ] && command -v qpdf >/dev/null || exit 77; python3 '${PROJECT_SOURCE_DIR}/scripts/content_digests.py' '$<TARGET_FILE:orvik-stamp>' '${ORVIK_CORPUS_DIR}/pdf' --check '${PROJECT_SOURCE_DIR}/tests/data/corpus_content.txt'")
set_tests_properties(corpus_content PROPERTIES LABELS corpus SKIP_RETURN_CODE 77 TIMEOUT 1800)
