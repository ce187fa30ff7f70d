// Fatal errors of the runtime core.
#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "tests/support/child.h"

TEST(RtFatal, PrintsTheMessageAndEndsWithStatus70)
{
    ChildResult r = run_in_child([] { rt_fatal("pool %d is %s", 3, "broken"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err, "FATAL: pool 3 is broken\n");
}
