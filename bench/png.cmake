add_executable(png_bench ${CMAKE_CURRENT_SOURCE_DIR}/png_bench.cpp)
target_compile_options(png_bench PRIVATE -Wall -Wextra -Werror)
target_include_directories(png_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(png_bench PRIVATE ORVIK_CORPUS="${PROJECT_SOURCE_DIR}/../shared/corpus")
target_link_libraries(png_bench PRIVATE orvik_png orvik_flate benchmark::benchmark PNG::PNG
                      ZLIB::ZLIB)
