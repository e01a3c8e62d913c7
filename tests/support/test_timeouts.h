#pragma once
// How long tests wait. A bound is for a hang, not a speed goal: under a sanitizer, or on a machine
// loaded with a parallel build, the same exchange takes many times longer than it does alone. A
// wait that ends as soon as its reply or condition comes costs nothing for a generous bound.
//
// A time-out a test relies on to EXPIRE (a silent instrument, a refused query that gets no reply)
// stays short: the test waits it out every time, and a slow machine cannot make it pass wrongly.

#include <chrono>
#include <functional>
#include <thread>

// A reply or condition the test expects: tens of seconds.
constexpr int REPLY_WAIT_MS = 30000;

// Polls cond until it holds or timeout_ms passed, for state another thread or the kernel settles
// without a signal to wait on (no Qt event loop runs meanwhile).
inline bool poll_until(const std::function<bool()>& cond, int timeout_ms = REPLY_WAIT_MS)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// How many times slower this build's sanitizers run the code.
constexpr int SANITIZER_SLOWDOWN =
#if defined(__SANITIZE_THREAD__)
    10;
#elif defined(__SANITIZE_ADDRESS__)
    3;
#else
    1;
#endif

// A short time-out that expected replies must beat while silent ones still expire (a driver's own
// time-out shared by both in one test): `ms` on this build, with room for sanitizers and load.
constexpr int with_room_ms(int ms)
{
    return ms * SANITIZER_SLOWDOWN * 2;
}
