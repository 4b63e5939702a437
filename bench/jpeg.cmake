add_executable(jpeg_bench ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_bench.cpp)
target_compile_options(jpeg_bench PRIVATE -Wall -Wextra -Werror)
target_include_directories(jpeg_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(jpeg_bench PRIVATE orvik_jpeg benchmark::benchmark JPEG::JPEG m)
