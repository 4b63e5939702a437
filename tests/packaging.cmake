# packaging.cmake: the install into a prefix, the Debian packages, the Python binding and the
# documentation, each checked the way a user would meet them. A sanitizer build's library needs
# its runtime loaded first, which a plain C program or Python does not do: plain builds only.
if(ORVIK_SANITIZE OR ORVIK_TSAN OR ORVIK_FUZZ)
    return()
endif()

set(ORVIK_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

add_test(NAME packaging_install
         COMMAND bash ${ORVIK_PACKAGING_DIR}/install_test.sh ${PROJECT_BINARY_DIR}
                 ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${CMAKE_C_COMPILER} ${CMAKE_GENERATOR})
add_test(NAME packaging_deb
         COMMAND bash ${ORVIK_PACKAGING_DIR}/deb_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
add_test(NAME packaging_python
         COMMAND bash ${ORVIK_PACKAGING_DIR}/run_pytest.sh ${PROJECT_SOURCE_DIR}/bindings/python
                 $<TARGET_FILE:orvik> ${PROJECT_SOURCE_DIR})
add_test(NAME packaging_docs
         COMMAND python3 ${ORVIK_PACKAGING_DIR}/docs_check.py ${PROJECT_SOURCE_DIR}
                 $<TARGET_FILE:orvik-stamp>)
# Every orvik-stamp command and Python example that the README and docs/ show still runs.
add_test(NAME packaging_docs_commands
         COMMAND python3 ${ORVIK_PACKAGING_DIR}/docs_commands.py ${PROJECT_SOURCE_DIR}
                 $<TARGET_FILE:orvik-stamp> $<TARGET_FILE:orvik>)
# The Python package and the examples pass mypy in strict mode.
add_test(NAME packaging_mypy
         COMMAND bash -c "command -v mypy >/dev/null || { echo 'mypy is not installed'; exit 77; }; cd '${PROJECT_SOURCE_DIR}' && mypy --strict --no-incremental --cache-dir=/dev/null bindings/python/orvik examples/dask_stamp.py examples/make_sample.py")
# The platform wheel, installed into a fresh venv of Debian's Python, stamps on its own.
add_test(NAME packaging_wheel
         COMMAND bash ${ORVIK_PACKAGING_DIR}/wheel_test.sh $<TARGET_FILE:orvik> ${PROJECT_SOURCE_DIR})
# examples/dask_stamp.py on a LocalCluster of 4 worker processes, 64 files, every output checked.
add_test(NAME packaging_dask
         COMMAND bash ${ORVIK_PACKAGING_DIR}/dask_test.sh $<TARGET_FILE:orvik>
                 $<TARGET_FILE:orvik-stamp> ${PROJECT_SOURCE_DIR})
set_tests_properties(packaging_install packaging_deb packaging_python packaging_docs
                     packaging_docs_commands packaging_mypy
                     packaging_wheel packaging_dask PROPERTIES LABELS packaging TIMEOUT 600)
set_tests_properties(packaging_python packaging_wheel packaging_dask packaging_mypy PROPERTIES
                     SKIP_RETURN_CODE 77)
set_tests_properties(packaging_python PROPERTIES ENVIRONMENT "ORVIK_CORPUS=${ORVIK_CORPUS_DIR}")
