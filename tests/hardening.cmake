# Hardening: allocation failures, threads, file-system faults and old fuzzer findings.

# Every allocation of the library (operator new, malloc and friends, mem_*) goes through the
# test's own hook, which asks the countdown of mem_fail_after.
orvik_add_test(NAME test_alloc_fail SOURCES test_alloc_fail.cpp LIBS orvik_core orvik_test_support)
target_link_options(test_alloc_fail PRIVATE
    -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc
    -Wl,--wrap=_Z9mem_allocm,--wrap=_Z10mem_callocmm,--wrap=_Z11mem_reallocPvm)

# Many threads at once against the same calls made one after another; also run under
# -DORVIK_TSAN=ON.
orvik_add_test(NAME test_concurrency SOURCES test_concurrency.cpp LIBS orvik_core orvik_test_support)

# File-system faults: a full tmpfs and read-only mounts when run as root, else what the
# permission bits allow.
orvik_add_test(NAME test_faults SOURCES test_faults.cpp LIBS orvik_core orvik_test_support)

# The fuzz harnesses' bodies over their old crashers and seeds, each entry point renamed so
# that they all live in one binary.
orvik_add_test(NAME test_fuzz_regress SOURCES test_fuzz_regress.cpp
               ${PROJECT_SOURCE_DIR}/fuzz/fuzz_load.cc ${PROJECT_SOURCE_DIR}/fuzz/fuzz_stamp.cc
               ${PROJECT_SOURCE_DIR}/fuzz/fuzz_png.cc ${PROJECT_SOURCE_DIR}/fuzz/fuzz_job.cc
               ${PROJECT_SOURCE_DIR}/fuzz/fuzz_font_names.cc ${PROJECT_SOURCE_DIR}/fuzz/fuzz_shape.cc
               ${PROJECT_SOURCE_DIR}/tests/flate_zlib.cpp
               LIBS orvik_core orvik_test_support)
foreach(harness fuzz_load fuzz_stamp fuzz_png fuzz_job fuzz_font_names fuzz_shape)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/fuzz/${harness}.cc PROPERTIES
        COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=${harness}_one_input)
endforeach()
target_compile_definitions(test_fuzz_regress PRIVATE
                           ORVIK_FUZZ_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/seeds")
