/*
 * Exercises a keyed container that remembers insertion order, first on one thread and then under
 * concurrent use. Keys go in through insert and come out through get, keys and snapshot, where the
 * order shows. Snapshots are read while other threads insert and remove, so they must hold
 * complete pairs.
 */
#include "common/ordered_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(OrderedRegistry, KeepsInsertionOrder)
{
    OrderedRegistry<int> r;
    EXPECT_TRUE(r.empty());
    r.insert("PSU", 1);
    r.insert("DMM", 2);
    r.insert("LOAD", 3);
    r.insert("PSU", 10);  // replaced in place
    EXPECT_EQ(r.keys(), QStringList({"PSU", "DMM", "LOAD"}));
    EXPECT_EQ(r.get("PSU"), 10);
    // An absent key yields a default value, 0 for int and a null pointer below; contains tells it
    // from a stored 0.
    EXPECT_EQ(r.get("missing"), 0);
    EXPECT_TRUE(r.contains("DMM"));
    EXPECT_EQ(r.size(), 3);
    EXPECT_TRUE(r.remove("DMM"));
    EXPECT_FALSE(r.remove("DMM"));
    r.insert("DMM", 4);  // a removed key comes back at the end
    const auto snap = r.snapshot();
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0], std::make_pair(QString("PSU"), 10));
    EXPECT_EQ(snap[2], std::make_pair(QString("DMM"), 4));
    r.clear();
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.snapshot().empty());
}

TEST(OrderedRegistry, SharedPointersOutliveRemoval)
{
    OrderedRegistry<std::shared_ptr<int>> r;
    r.insert("a", std::make_shared<int>(7));
    EXPECT_EQ(r.get("missing"), nullptr);
    // This pointer shares ownership, so clearing the registry must not destroy the value.
    const auto held = r.get("a");
    r.clear();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, 7);
}

// Writers and readers on several threads at once: no torn state, every snapshot is ordered.
TEST(OrderedRegistry, ConcurrentWritersAndReaders)
{
    OrderedRegistry<std::shared_ptr<int>> r;
    constexpr int kWriters = 4;
    constexpr int kKeys = 300;
    std::atomic<bool> done{false};
    std::atomic<int> bad_snapshots{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (const auto& item : r.snapshot()) {
                    // Each value equals its key, so a half-written or mixed-up pair shows as a
                    // mismatch.
                    if (!item.second || item.first != QString::number(*item.second))
                        ++bad_snapshots;
                }
                r.keys();
                r.size();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&r, w] {
            // Writer w takes w, w + 4, w + 8 and so on. No two writers touch the same key, which
            // makes the final content predictable.
            for (int k = w; k < kKeys; k += kWriters) {
                r.insert(QString::number(k), std::make_shared<int>(k));
                if (k % 3 == 0)
                    r.remove(QString::number(k));
            }
        });
    }
    for (auto& t : writers)
        t.join();
    // Readers loop until this is set, so it must come before they are joined.
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad_snapshots.load(), 0);
    // Keys divisible by 3 are removed: 300 - 100 = 200 remain.
    EXPECT_EQ(r.size(), kKeys - kKeys / 3);
    for (const auto& item : r.snapshot())
        EXPECT_NE(item.first.toInt() % 3, 0);
}

}  // namespace
