#pragma once
// Asks a passive "was the connection closed" check over and over on a thread of its own, the way
// a health check runs beside the thread that talks, and counts the answers that said closed.

#include <atomic>
#include <functional>
#include <thread>

class ClosedWatch {
public:
    explicit ClosedWatch(std::function<bool()> closed)
        : closed_(std::move(closed)), thread_([this] {
              while (!stop_.load()) {
                  if (closed_())
                      ++said_closed_;
                  ++asked_;
              }
          })
    {
    }
    ~ClosedWatch() { stop(); }
    ClosedWatch(const ClosedWatch&) = delete;
    ClosedWatch& operator=(const ClosedWatch&) = delete;

    // Stops asking; answers how often the check said closed.
    int stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return said_closed_.load();
    }
    int asked() const { return asked_.load(); }

private:
    std::function<bool()> closed_;
    std::atomic<bool> stop_{false};
    std::atomic<int> said_closed_{0};
    std::atomic<int> asked_{0};
    std::thread thread_;   // last: starts once the rest is set up
};
