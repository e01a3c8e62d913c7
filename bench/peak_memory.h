#pragma once
// The resident-memory peak of this process over a stretch of work (Linux): the kernel's high-water mark,
// reset through /proc/self/clear_refs, together with the resident size sampled every millisecond (the mark
// misses memory given back by madvise, as glibc does with a helper thread's arena). Memory freed earlier is
// first handed back to the system (glibc keeps it otherwise), so that work reusing it still counts.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// The value of one "VmRSS:"-style line of /proc/self/status in KiB, or -1.
inline long status_kib(const char* key)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0) {
            kib = std::atol(line + n);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

// The resident size now, in KiB, or -1.
inline long resident_kib()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long pages = 0, resident = -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Started before the work: from then on, peak_mib() is how far the resident size rose above where it stood.
class PeakMemory {
public:
    PeakMemory()
    {
        malloc_trim(0);
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);   // the high-water mark starts again at the current size
            std::fclose(f);
        }
        _start_kib = resident_kib();
        _sampled_kib = _start_kib;
        _sampler = std::thread([this] {
            while (!_stop.load()) {
                const long now = resident_kib();
                if (now > _sampled_kib.load())
                    _sampled_kib.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~PeakMemory() { stop(); }
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    // Ends the sampling (peak_mib() does too) and answers the peak beyond the start, in MiB.
    double peak_mib()
    {
        stop();
        return double(std::max(status_kib("VmHWM:"), _sampled_kib.load()) - _start_kib) / 1024.0;
    }

private:
    void stop()
    {
        _stop.store(true);
        if (_sampler.joinable())
            _sampler.join();
    }

    long _start_kib = 0;
    std::atomic<long> _sampled_kib{0};
    std::atomic<bool> _stop{false};
    std::thread _sampler;
};
