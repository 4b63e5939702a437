# Helpers of scripts/bench.sh: the pictures of the benchmark inputs, and a stamp loop in one
# process for profiling the stamping path.
add_executable(stamp_bench ${CMAKE_CURRENT_SOURCE_DIR}/stamp_bench.cpp)
target_compile_options(stamp_bench PRIVATE -Wall -Wextra -Werror)
target_include_directories(stamp_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(stamp_bench PRIVATE orvik_core)
