// job_bench.cpp: one text stamp through the job interface, the file run against the memory run
// (input bytes already in memory, output bytes handed back), alternating, medians printed.
//
//   job_bench IN.pdf OUT.pdf [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "include/orvik.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: job_bench IN.pdf OUT.pdf [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    std::ifstream f(argv[1], std::ios::binary);
    std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    orvik_job* job = orvik_job_new();
    for (auto [name, value] : {std::pair{"at", "50,50"}, std::pair{"size", "12"},
                               std::pair{"color", "255,0,0"}, std::pair{"opacity", "0.3"}})
        orvik_job_set(job, name, value);
    orvik_job_stamp_text(job, "CONFIDENTIAL");
    std::vector<double> file_runs, memory_runs;
    size_t out_len = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        if (!orvik_job_run(job, argv[1], argv[2])) {
            std::fprintf(stderr, "job_bench: %s\n", orvik_job_error(job));
            return 1;
        }
        file_runs.push_back(seconds_since(t0));
        void* out = nullptr;
        t0 = std::chrono::steady_clock::now();
        if (!orvik_job_run_memory(job, in.data(), in.size(), &out, &out_len)) {
            std::fprintf(stderr, "job_bench: %s\n", orvik_job_error(job));
            return 1;
        }
        memory_runs.push_back(seconds_since(t0));
        orvik_free(out);
    }
    orvik_job_free(job);
    double fm = median(file_runs), mm = median(memory_runs);
    std::printf("| job interface, %s | file run %.3f s | memory run %.3f s | memory/file %.2f |"
                " %zu bytes out |\n",
                argv[1], fm, mm, mm / fm, out_len);
    return 0;
}
