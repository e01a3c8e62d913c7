#pragma once
// The resident-memory peak of this process over a stretch of work (Linux: /proc/self/status, its
// high-water mark reset through /proc/self/clear_refs). Memory freed earlier is first handed back to the
// system (glibc keeps it otherwise), so that work reusing it still counts.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        _start_kib = status_kib("VmRSS:");
    }
    double peak_mib() const { return double(status_kib("VmHWM:") - _start_kib) / 1024.0; }
    double start_mib() const { return double(_start_kib) / 1024.0; }

private:
    long _start_kib = 0;
};
