# Inputs at the limits (page count, file size, nesting, text length, page list, unclosed
# objects), timed by scripts/limits.sh.
add_executable(limits_bench limits_bench.cpp)
target_compile_options(limits_bench PRIVATE -Wall -Wextra -Werror)
target_include_directories(limits_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(limits_bench PRIVATE orvik_core)
