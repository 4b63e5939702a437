# The job interface: a file run against a memory run of the same stamp.
add_executable(job_bench ${CMAKE_CURRENT_SOURCE_DIR}/job_bench.cpp)
target_compile_options(job_bench PRIVATE -Wall -Wextra -Werror)
target_include_directories(job_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(job_bench PRIVATE orvik_core)
