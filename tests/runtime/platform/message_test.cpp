// The platform layer's messages: standard error at once, and the sink, which also gets the lines
// written before it was installed.
#include <string>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"

static std::string sunk;

static void keep(const char *line, size_t n)
{
    sunk.append(line, n);
}

// The runtime's log installs its sink when the program starts; the cases set their own.
TEST(PlatMessage, LinesReachStandardErrorAndTheSinkInOrder)
{
    std::string err = in_passing_child([] {
        plat_message_sink(NULL);
        plat_message("platform: first %d", 1);
        plat_message("platform: second");
        plat_message_sink(keep);
        EXPECT_EQ(sunk, "platform: first 1\nplatform: second\n") << "held until the sink came";
        plat_message("platform: third");
        EXPECT_EQ(sunk, "platform: first 1\nplatform: second\nplatform: third\n");
        plat_message_sink(NULL);
        plat_message("platform: fourth");
        EXPECT_EQ(sunk.find("fourth"), std::string::npos) << "held for a later sink";
    });
    EXPECT_EQ(err, "platform: first 1\nplatform: second\nplatform: third\nplatform: fourth\n");
}

TEST(PlatMessage, ALongLineIsCutTo511BytesWithItsNewline)
{
    std::string err = in_passing_child([] {
        plat_message_sink(keep);
        plat_message("%s", std::string(3000, 'x').c_str());
        EXPECT_EQ(sunk, std::string(510, 'x') + "\n");
    });
    EXPECT_EQ(err, std::string(510, 'x') + "\n");
}

// Before there is a sink, 4 KiB of lines are held; the ones that do not fit are left out whole.
TEST(PlatMessage, TheHeldLinesStopAt4KiB)
{
    in_passing_child([] {
        plat_message_sink(NULL);
        const std::string line(99, 'y'); // 100 bytes with the newline
        for (int i = 0; i < 50; i++)
            plat_message("%s", line.c_str());
        plat_message_sink(keep);
        EXPECT_EQ(sunk.size(), 40u * 100);
    });
}
