/*
 * Checks the accounting allocator by comparing per-site counters, process totals and the text of
 * the dump after known sequences of allocate, realloc and free. Some tests pass their own site
 * records and read the counters directly, others go through the plain calls and operator new. Site
 * counters, the pending failure count and debug mode outlive a single test, so tests switch the
 * modes off again. The exact allocs count for site_a also needs the first test to run before the
 * others that use that site. Fatal misuse runs in death-test children, and the signal dump in a
 * helper process.
 */
#include "qox/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qox/log.h"
#include "test_child.h"

namespace {

// Sites of the tests' own, so counters can be read directly.
qox_malloc_item site_a = {"site_a.cc", "alloc_a", 11, {0}, {0}, {0}, {0}, nullptr};
qox_malloc_item site_b = {"site_b.cc", "alloc_b", 22, {0}, {0}, {0}, {0}, nullptr};

TEST(Mem, SitesAreCountedApartAndFreeGivesBack) {
    int64_t tb0, tn0;
    qox_malloc_totals(&tb0, &tn0);
    std::vector<void*> a, b;
    for (int i = 0; i < 3; i++) a.push_back(__qox_malloc(100, &site_a));
    b.push_back(__qox_zalloc(4000, &site_b));
    b.push_back(__qox_strdup("hello", &site_b));
    EXPECT_EQ(site_a.bytes, 300);
    EXPECT_EQ(site_a.blocks, 3);
    // 4000 from the zeroed block plus 6 for the copy of "hello" with its terminating NUL.
    EXPECT_EQ(site_b.bytes, 4006);
    EXPECT_EQ(site_b.blocks, 2);
    EXPECT_EQ(qox_malloc_size(b[0]), 4000u);
    EXPECT_EQ(qox_malloc_size(nullptr), 0u);
    for (int i = 0; i < 4000; i++) ASSERT_EQ(static_cast<char*>(b[0])[i], 0);
    for (void* p : a) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);

    int64_t tb1, tn1;
    qox_malloc_totals(&tb1, &tn1);
    // 300 bytes at site_a plus 4006 at site_b make 4306.
    EXPECT_GE(tb1 - tb0, 4306);   // other threads may allocate too (operator new)

    // The dump names both sites with their live memory.
    testing::internal::CaptureStderr();
    qox_malloc_dump(2);
    std::string dump = testing::internal::GetCapturedStderr();
    // After file, line and function come live bytes, live blocks and allocations made so far: 300
    // 3 3.
    EXPECT_NE(dump.find("site_a.cc:11 alloc_a 300 3 3\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("site_b.cc:22 alloc_b 4006 2 2\n"), std::string::npos) << dump;

    // realloc moves the charge to the realloc's site.
    a[0] = __qox_realloc(a[0], 1000, &site_b);
    // The whole block changes owner, not just the growth: site_a drops by the old 100 bytes to
    // 200, and site_b gains the full 1000, from 4006 to 5006.
    EXPECT_EQ(site_a.bytes, 200);
    EXPECT_EQ(site_b.bytes, 5006);
    EXPECT_EQ(qox_malloc_size(a[0]), 1000u);

    for (void* p : a) __qox_free(p);
    for (void* p : b) __qox_free(p);
    __qox_free(nullptr);
    EXPECT_EQ(site_a.bytes, 0);
    EXPECT_EQ(site_a.blocks, 0);
    // allocs counts allocations ever made, so frees leave it at 3 while bytes and blocks return to
    // zero.
    EXPECT_EQ(site_a.allocs, 3u);
    EXPECT_EQ(site_b.bytes, 0);
    EXPECT_EQ(site_b.blocks, 0);

    // A site without live memory is left out of the dump.
    testing::internal::CaptureStderr();
    qox_malloc_dump(2);
    dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump.find("alloc_a"), std::string::npos) << dump;
    EXPECT_NE(dump.find("memory total"), std::string::npos);
}

TEST(Mem, ReallocKeepsContentsAndStrndupStops) {
    char* p = static_cast<char*>(qox_malloc(10));
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789", 10);
    p = static_cast<char*>(qox_realloc(p, 100000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "0123456789", 10), 0);
    // Shrinking must keep the leading bytes that still fit.
    p = static_cast<char*>(qox_realloc(p, 4));
    EXPECT_EQ(memcmp(p, "0123", 4), 0);
    qox_free(p);
    char* s = qox_strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    qox_free(s);
    s = qox_strndup("ab", 30);
    EXPECT_STREQ(s, "ab");
    qox_free(s);
    EXPECT_EQ(qox_malloc(SIZE_MAX - 8), nullptr);   // size overflow, not a tiny block
}

TEST(Mem, FailAfterReturnsNullOnce) {
    // The count includes the call that fails: 2 lets p1 through, fails p2, and is then used up, so
    // p3 succeeds.
    qox_malloc_fail_after(2);
    void* p1 = __qox_malloc(8, &site_a);
    void* p2 = __qox_malloc(8, &site_a);
    void* p3 = __qox_malloc(8, &site_a);
    EXPECT_NE(p1, nullptr);
    EXPECT_EQ(p2, nullptr);
    EXPECT_NE(p3, nullptr);
    // A failed realloc leaves the block and its accounting alone.
    qox_malloc_fail_after(1);
    EXPECT_EQ(__qox_realloc(p1, 64, &site_b), nullptr);
    // 8 bytes each for p1 and p3; the failed p2 was not charged, and the failed realloc did not
    // move p1 to site_b.
    EXPECT_EQ(site_a.bytes, 16);
    EXPECT_EQ(qox_malloc_size(p1), 8u);
    // Leaves no failure pending that could hit a later test.
    qox_malloc_fail_after(0);
    __qox_free(p1);
    __qox_free(p3);
    EXPECT_EQ(site_a.bytes, 0);
}

TEST(Mem, CountersHoldUnderThreads) {
    // Static storage lets the worker lambdas use the site without capturing it.
    static qox_malloc_item site = {"threads", "worker", 1, {0}, {0}, {0}, {0}, nullptr};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([] {
            // Sizes run from 0 to 63, so zero-byte requests are counted as allocations too;
            // otherwise the total of 4 * 20000 = 80000 would not be reached.
            for (int i = 0; i < 20000; i++) __qox_free(__qox_malloc(static_cast<size_t>(i % 64), &site));
        });
    for (auto& t : th) t.join();
    EXPECT_EQ(site.bytes, 0);
    EXPECT_EQ(site.blocks, 0);
    EXPECT_EQ(site.allocs, 80000u);
}

// EXPECT_DEATH runs its block in a child process, so debug mode switched on there does not reach
// this one. The volatile pointer keeps the compiler from reasoning about the out-of-bounds write.
TEST(Mem, DebugModeCatchesOverrunOnFree) {
    EXPECT_DEATH(
        {
            qox_malloc_debug_enable(1);
            char* volatile p = static_cast<char*>(qox_malloc(10));
            p[10] = 'x';   // one past the end: lands on the guard
            qox_free(p);
        },
        "memory guard broken \\(after\\).*10 bytes from .*mem_test.cc");
    // The block has been through realloc first, so this also shows that a resized block has a
    // working guard in front of it.
    EXPECT_DEATH(
        {
            qox_malloc_debug_enable(1);
            char* volatile p = static_cast<char*>(qox_malloc(10));
            p = static_cast<char*>(qox_realloc(p, 20));
            p[-1] = 0;     // just before the start
            qox_free(p);
        },
        "memory guard broken \\(before\\)");
    // In-bounds use passes, also for blocks from before debug mode.
    void* old = qox_malloc(5);
    // `old` was allocated before this switch, so realloc has to accept a block made without debug
    // mode while debug mode is on.
    qox_malloc_debug_enable(1);
    char* p = static_cast<char*>(qox_malloc(10));
    memset(p, 1, 10);
    old = qox_realloc(old, 50);
    memset(old, 2, 50);
    qox_free(p);
    qox_free(old);
    qox_malloc_debug_enable(0);
}

TEST(Mem, DoubleFreeIsCaught) {
    // Under a sanitizer its own report comes first; either way the process ends.
    EXPECT_DEATH(
        {
            void* p = qox_malloc(64);
            qox_free(p);
            qox_free(p);
        },
        "freed twice|use-after-free");
}

// An alignment of 64 is above what plain operator new usually promises, so C++17 selects the
// overloads that take an alignment.
struct alignas(64) Wide {
    char b[64];
};

TEST(Mem, OperatorNewIsAccounted) {
    auto w = std::make_unique<Wide[]>(3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w.get()) % 64, 0u);
    auto* nt = new (std::nothrow) Wide;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(nt) % 64, 0u);
    delete nt;
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's operator new takes precedence";
#else
    // One live MiB is 1048576 bytes, which is why the dump line below is matched up to a leading
    // 1. Other live operator new memory must stay small enough to keep that first digit.
    std::vector<char> v(1 << 20);
    testing::internal::CaptureStderr();
    qox_malloc_dump(2);
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_NE(dump.find("operator new:0 operator new 1"), std::string::npos) << dump;
    int64_t b1, b2, n;
    qox_malloc_totals(&b1, &n);
    v.clear();
    // clear() keeps the capacity; this call is what gives the MiB back.
    v.shrink_to_fit();
    qox_malloc_totals(&b2, &n);
    EXPECT_GE(b1 - b2, 1 << 20);
#endif
}

// A separate process dumps its per-site memory on SIGUSR2.
TEST(Mem, Sigusr2DumpsSites) {
    qox_test::TempDir dir;
    std::string logp = dir.file("dump.log");
    qox_test::Child child;
    ASSERT_TRUE(child.start({qox_test::tool_path("mem_dump_tool"), logp}));
    std::string line;
    // Wait for "ready" before signalling: the default action of SIGUSR2 would end a child that has
    // not yet installed its handler.
    ASSERT_TRUE(child.read_line(&line));
    ASSERT_EQ(line, "ready");
    child.signal(SIGUSR2);
    // Likewise the log is read once the child says the dump is done.
    ASSERT_TRUE(child.read_line(&line));
    ASSERT_EQ(line, "dumped");
    std::string log;
    {
        int st;
        log = qox_test::run_command("cat '" + logp + "'", &st);
    }
    EXPECT_NE(log.find("Got signal 12, dumping..."), std::string::npos) << log;
    EXPECT_NE(log.find(" hold_memory 3000 3 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("memory total"), std::string::npos) << log;
}

}  // namespace
