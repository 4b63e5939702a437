# The reader's load speed on generated documents, beside qpdf --check.
add_executable(load_bench ${CMAKE_CURRENT_SOURCE_DIR}/load_bench.cpp)
target_compile_options(load_bench PRIVATE -Wall -Wextra -Werror)
target_include_directories(load_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(load_bench PRIVATE orvik_core)
