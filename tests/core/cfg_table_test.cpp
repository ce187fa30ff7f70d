// The store's key table: overlay metadata, defaults within their allowed values, and a row for
// every key the runtime program reads.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "tests/core/cfg_fixtures.h"
#include "tests/support/test_paths.h"

// Checks the table behind the settings from three sides: chosen rows against fixed texts, every
// row that cfg_meta_at lists against its own default and allowed values, and a list of keys from
// the test data against the table. A row is found by key through cfg_meta or by position through
// cfg_meta_at, and both must hand out the same object. cfg_value reaches the table only when no
// other layer holds a value.
typedef CfgCase CfgMetaRows;

TEST_F(CfgMetaRows, DescribeTheOverlaysRows)
{
    const CfgMeta *m = cfg_meta("FPS60");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->def, "1") << "fps60 defaults to 1";
    EXPECT_EQ(m->live, 1) << "fps60 is live";

    m = cfg_meta("ASYNC_PREEMPT");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->values, "0|1|2");
    EXPECT_EQ(m->live, 0) << "async_preempt needs a restart";

    for (const char *name : {"zyq_vk_present", "Vk_Present", "ZYQ_VK_PRESENT", "VK_PRESENT"}) {
        m = cfg_meta(name);
        ASSERT_NE(m, nullptr) << "prefix and case are accepted: " << name;
        EXPECT_STREQ(m->key, "VK_PRESENT");
        EXPECT_STREQ(m->values, "mailbox|fifo|immediate");
        EXPECT_EQ(m->live, 1);
    }

    m = cfg_meta("RUMBLE_STRENGTH");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->def, "130");
    EXPECT_STREQ(m->values, "0..300");

    m = cfg_meta("PERF_OVERLAY");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->def, "off");
    EXPECT_STREQ(m->values, "off|fps|full");
    EXPECT_EQ(m->live, 1);

    ASSERT_NE(cfg_meta("WINDOW_SIZE"), nullptr) << "the window reads its default size here";
    for (const char *name : {"BIND_A", "FPS_COUNTER", "NO_SUCH", "", "two words"})
        EXPECT_EQ(cfg_meta(name), nullptr) << "keys the menu does not show: " << name;
    EXPECT_EQ(cfg_meta(nullptr), nullptr);
}

// Reads the two notations of a values text. For "0..300" the dots stand at index 1, so the bounds
// are 0 and 300, both included, and a default of 130 passes. Without dots the text is split at
// each bar and one choice must equal the default exactly.
static bool default_in_values(const CfgMeta *m)
{
    std::string values = m->values;
    size_t dots = values.find("..");
    if (dots != std::string::npos) {
        double lo = atof(values.substr(0, dots).c_str()), hi = atof(values.c_str() + dots + 2);
        double def = atof(m->def);
        return lo <= def && def <= hi;
    }
    std::stringstream choices(values);
    std::string choice;
    while (std::getline(choices, choice, '|'))
        if (choice == m->def)
            return true;
    return false;
}

TEST_F(CfgMetaRows, DefaultsAreAnsweredAndLieWithinTheirValues)
{
    ASSERT_NE(cfg_meta_at(0), nullptr) << "the defaults table was walked";
    int counted = 0;
    // The index runs until cfg_meta_at answers null, which ends the table.
    for (int i = 0; const CfgMeta *m = cfg_meta_at(i); i++) {
        EXPECT_EQ(cfg_meta(m->key), m) << m->key;
        // A row with an empty default has no value to look up or to compare with its choices.
        if (!m->def[0])
            continue;
        counted++;
        std::string var = std::string("ZYQ_") + m->key;
        // An empty variable counts as unset, so the lookup falls through to the table.
        setenv(var.c_str(), "", 1);
        EXPECT_EQ(text_of(cfg_value(var.c_str())), m->def) << "cfg_value returns the table default";
        if (m->values) {
            EXPECT_TRUE(m->values[0] && default_in_values(m))
                << "default '" << m->def << "' of " << m->key << " is not one of its values '"
                << m->values << "'";
        }
    }
    EXPECT_GE(counted, 30) << "the defaults table was walked";
}

TEST_F(CfgMetaRows, EveryKeyTheRuntimeReadsHasARow)
{
    std::ifstream list(test_data_dir() + "/cfg_keys.txt");
    ASSERT_TRUE(list) << "tests/data/cfg_keys.txt";
    std::string key;
    int keys = 0;
    while (std::getline(list, key)) {
        if (key.empty())
            continue;
        keys++;
        EXPECT_NE(cfg_value(key.c_str()), nullptr) << key << " has no row in the key table";
    }
    // A truncated list would pass the loop without checking much, so the number of keys is checked
    // too.
    EXPECT_GT(keys, 150);
}
