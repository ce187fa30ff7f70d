// The trace bits from the names of ZYQ_TRACE.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/trace.h"
#include "tests/support/child.h"

TEST(RtTrace, NamesAreOredIntoTheBits)
{
    struct Case {
        const char *list;
        uint32_t bits;
        bool warns;
    };
    // Names match whole, so neither "f" nor "fsx" counts as fs; an empty item between or after
    // commas is skipped without a warning. The nine names together give 0x1FF, while "all" sets
    // all 32 bits.
    const Case cases[] = {
        {"fs,,gfx", RT_TRACE_FS | RT_TRACE_GFX, false},
        {"all", 0xFFFFFFFFu, false},
        {"fsx", 0, true},
        {"svc,host,ipc,fs,gfx,perf,sched,audio,present", 0x1FF, false},
        {"present,", RT_TRACE_PRESENT, false},
        {"f", 0, true},
    };
    for (const Case &c : cases) {
        // The bits are global, so a child per list keeps one parse from affecting the next; its
        // exit status carries the comparison.
        ChildResult r = run_in_child([&] {
            rt_trace_parse(c.list);
            _exit(rt_trace == c.bits ? 0 : 1);
        });
        EXPECT_EQ(r.status, 0) << c.list;
        EXPECT_EQ(r.err.find("ZYQ_TRACE: unknown item") != std::string::npos, c.warns) << c.list;
    }
    ChildResult r = run_in_child([] { rt_trace_parse("fs,fsx"); });
    EXPECT_EQ(r.err, "[host] ZYQ_TRACE: unknown item 'fsx' (svc, host, ipc, fs, gfx, perf, sched, "
                     "audio, present, all)\n");
}
