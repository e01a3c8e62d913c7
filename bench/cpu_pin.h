#pragma once
// Core placement for the benchmarks: which cores this process may use, and threads pinned to one.

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace bench_cpu {

// The cores this process may run on, in order.
inline std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    if (cpus.empty())
        cpus.push_back(0);
    return cpus;
}

// Thread `tid` (0: the caller) on `cpus`.
inline void pin_thread(pid_t tid, const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

// Every thread of this process but the caller on `cpus` (threads they start inherit it).
inline void pin_other_threads(const std::vector<int>& cpus)
{
    const pid_t self = pid_t(::syscall(SYS_gettid));
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return;
    while (const dirent* e = ::readdir(dir)) {
        const pid_t tid = pid_t(std::atoi(e->d_name));
        if (tid > 0 && tid != self)
            pin_thread(tid, cpus);
    }
    ::closedir(dir);
}

// The calling thread on one core while alive.
class PinnedToCpu {
public:
    explicit PinnedToCpu(int cpu)
    {
        sched_getaffinity(0, sizeof _old, &_old);
        pin_thread(0, {cpu});
    }
    ~PinnedToCpu() { sched_setaffinity(0, sizeof _old, &_old); }
    PinnedToCpu(const PinnedToCpu&) = delete;
    PinnedToCpu& operator=(const PinnedToCpu&) = delete;

private:
    cpu_set_t _old;
};

}  // namespace bench_cpu
