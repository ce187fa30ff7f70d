// Recursive mutexes, with real threads.
#include <gtest/gtest.h>

#include "core/plat_rmutex.h"
#include "core/rt_core.h"
#include "tests/support/child.h"

namespace
{

// Lets four threads add to one plain counter under a doubly taken recursive mutex, where a lost
// update leaves the total below 80,000, and checks in a child process that releasing an unheld
// mutex is fatal.
struct Shared {
    PlatRMutex lock;
    int64_t count;
};

void add_nested(void *arg)
{
    Shared *s = (Shared *)arg;
    for (int i = 0; i < 20000; i++) {
        plat_rmutex_lock(&s->lock);
        plat_rmutex_lock(&s->lock);
        int64_t v = s->count;
        // Gives up one level only. If it freed the mutex, another thread could add between the
        // read and the write, and its addition would be overwritten.
        plat_rmutex_unlock(&s->lock);
        s->count = v + 1; // still held once
        plat_rmutex_unlock(&s->lock);
    }
}

} // namespace

TEST(PlatRMutexThreads, NestedHoldersExcludeOthers)
{
    Shared s = {};
    PlatThread *t[4];
    for (auto &th : t)
        th = plat_thread_new(add_nested, &s, "adder");
    for (auto &th : t)
        plat_thread_join(th);
    EXPECT_EQ(s.count, 4 * 20000);
    EXPECT_EQ(s.lock.owner, 0u);
    EXPECT_EQ(s.lock.depth, 0u);
}

TEST(PlatRMutex, ReleasingALockOneDoesNotHoldEnds)
{
    ChildResult r = run_in_child([] {
        static PlatRMutex m;
        plat_rmutex_unlock(&m);
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS);
    EXPECT_NE(r.err.find("a recursive mutex was released by a thread that does not hold it"),
              std::string::npos)
        << r.err;
}
