# The layer check refuses includes planted against the layering, in every include form.
add_test(NAME layer_check
         COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layer_check_tree
                 -P ${PROJECT_SOURCE_DIR}/cmake/test_layers.cmake)
