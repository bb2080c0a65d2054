// SPDX-License-Identifier: MIT
// tkr740_bench_runs N COMMAND-LINE: runs the command N times, one after the
// other, and prints the wall time of each run and their median, min and max.
// Exit status 1 when a run fails.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: tkr740_bench_runs N \"COMMAND LINE\"\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    std::vector<double> ms;
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    for (int i = 0; i < n; ++i) {
        std::string cmd = argv[2];
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            std::fprintf(stderr, "cannot start: %s (error %lu)\n", argv[2], GetLastError());
            return 1;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        QueryPerformanceCounter(&t1);
        DWORD rc = 1;
        GetExitCodeProcess(pi.hProcess, &rc);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        const double took
            = static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
        std::fprintf(stderr, "run %d: %.1f ms, exit %lu\n", i + 1, took, rc);
        if (rc != 0)
            return 1;
        ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("median %.1f ms (min %.1f, max %.1f) over %d runs\n", median, ms.front(), ms.back(), n);
    return 0;
}
