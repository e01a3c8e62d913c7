// A failure inside one of the threads that read a long waveform reply side by side: it must come
// back to the transfer as its ordinary failure, never end the process.
//
// The failure is a real allocation failure: this test program's operator new refuses, while a
// guard is alive, every large block asked for by a thread other than the guard's own. Inert
// otherwise.
#include "devices/oscilloscope_test_support.h"

#include "common/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<bool> refusing{false};
std::atomic<std::size_t> refuse_from{0};
std::atomic<int> refused{0};
std::thread::id allowed_thread;   // written before `refusing` is set

// While alive, operator new refuses blocks of at least `bytes` to every other thread.
class RefuseLargeBlocksToOtherThreads {
public:
    explicit RefuseLargeBlocksToOtherThreads(std::size_t bytes)
    {
        allowed_thread = std::this_thread::get_id();
        refuse_from = bytes;
        refused = 0;
        refusing.store(true, std::memory_order_release);
    }
    ~RefuseLargeBlocksToOtherThreads() { refusing.store(false, std::memory_order_release); }
    RefuseLargeBlocksToOtherThreads(const RefuseLargeBlocksToOtherThreads&) = delete;
    RefuseLargeBlocksToOtherThreads& operator=(const RefuseLargeBlocksToOtherThreads&) = delete;
    int refused_count() const { return refused; }
};

}  // namespace

void* operator new(std::size_t n)
{
    if (refusing.load(std::memory_order_acquire) && n >= refuse_from.load() &&
        std::this_thread::get_id() != allowed_thread) {
        ++refused;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

TEST(OscilloscopeWaveform, AFailureInsideAReaderThreadIsTheTransfersOrdinaryFailure)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: a long reply is read without helper threads";
    ScopeRig rig("KEYSIGHT");
    QByteArray text;
    for (int i = 0; i < 800000; ++i)
        text += QByteArray::number(i) + ",";   // ~5.7 MB: read in several slices
    text.chop(1);
    const auto block = [](const QByteArray& list) {
        return "#9" + QByteArray::number(list.size()).rightJustified(9, '0') + list + "\n";
    };
    rig.sim->set_header_reply(":WAVeform:DATA?", block(text));
    const auto whole = rig.scope->get_waveform_data(1);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->values.size(), 800000u);

    // The readers write into the record in place; what a reader thread still allocates is the copy of
    // a piece that is no number, for the message: a long one in the last slice is refused.
    ConsoleCapture console;
    {
        rig.sim->set_header_reply(":WAVeform:DATA?", block(text + "," + QByteArray(100000, 'x')));
        RefuseLargeBlocksToOtherThreads refuse(64 * 1024);
        EXPECT_FALSE(rig.scope->get_waveform_data(1));
        EXPECT_GT(refuse.refused_count(), 0) << "no reader thread asked for its memory";
    }
    ASSERT_EQ(console.lines().size(), 1) << console.lines().join('\n').toStdString();
    EXPECT_EQ(console.lines()[0], "Keysight波形获取失败: std::bad_alloc");

    // Nothing is left behind: the next transfer reads the whole record again.
    rig.sim->set_header_reply(":WAVeform:DATA?", block(text));
    const auto again = rig.scope->get_waveform_data(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->values, whole->values);
}
