# js.cmake: the JavaScript binding. js_package builds the npm package (the Node-API addon and the
# library inside) into the build tree, js_node runs its tests with node's test runner, and
# js_tarball installs the packed tarball offline into a fresh folder and stamps from there.
# Plain builds only, as for the other packages; skipped (77) where node or npm is missing.
if(ORVIK_SANITIZE OR ORVIK_TSAN OR ORVIK_FUZZ)
    return()
endif()

set(ORVIK_JS_WORK ${PROJECT_BINARY_DIR}/js)
add_test(NAME js_package
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/js_package.sh $<TARGET_FILE:orvik>
                 ${PROJECT_SOURCE_DIR} ${ORVIK_JS_WORK} ${PROJECT_VERSION})
add_test(NAME js_node
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/js_node.sh ${ORVIK_JS_WORK}
                 ${PROJECT_SOURCE_DIR} $<TARGET_FILE:orvik-stamp>)
add_test(NAME js_tarball
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/js_tarball.sh ${ORVIK_JS_WORK}
                 ${PROJECT_SOURCE_DIR})
set_tests_properties(js_package PROPERTIES FIXTURES_SETUP orvik_js)
set_tests_properties(js_node js_tarball PROPERTIES FIXTURES_REQUIRED orvik_js)
set_tests_properties(js_package js_node js_tarball PROPERTIES LABELS "packaging;js" TIMEOUT 600
                     SKIP_RETURN_CODE 77)
set_tests_properties(js_node PROPERTIES ENVIRONMENT "ORVIK_CORPUS=${ORVIK_CORPUS_DIR}")
