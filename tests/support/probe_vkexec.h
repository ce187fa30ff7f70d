// The replay path probe run on the device of the test environment with a replay that loses the
// op records a case picks, so that one check of one part fails.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/modes.h"
#include "runtime/vk_exec.h"
#include "tests/support/guest_stage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

// The two-target check draws a program that writes two colour outputs into one target as well:
// the validation layer warns that the second output goes nowhere (the replay opens the pass with
// the bound targets only). The layer leaves out that warning, known by its identifier, and no
// other: ProbeVkexecExpected in the environment of a program that runs the probe, and
// probe_vkexec_expect in a child of the test program before its device comes up.
#define PROBE_VKEXEC_EXPECTED_ID "Undefined-Value-ShaderOutputNotConsumed-DynamicRendering"
inline const char ProbeVkexecExpected[] = "VK_LAYER_MESSAGE_ID_FILTER=" PROBE_VKEXEC_EXPECTED_ID;

inline void probe_vkexec_expect(void)
{
    setenv("VK_LAYER_MESSAGE_ID_FILTER", PROBE_VKEXEC_EXPECTED_ID, 1);
}

// The build's translator for a probe in a child of the test program, its shader and pipeline
// caches in a folder of its own.
inline std::vector<Setting> probe_vkexec_settings()
{
    static TempDir dir(true);
    static std::string pipelines = dir / "pipeline-cache.bin";
    std::vector<Setting> settings = shader_settings(dir / "shaders");
    settings.push_back({"ZYQ_PIPELINE_CACHE", pipelines.c_str()});
    return settings;
}

// Which records of op the replay drops: a payload for which the predicate holds.
typedef bool (*ProbeVkexecDrop)(const void *payload);

// Runs probe_vkexec in a child whose replay drops the records of op that drop picks and expects
// status 1, under probe_vkexec_settings and the settings; the child's output is the result.
inline ChildResult probe_vkexec_dropping(const std::vector<Setting> &settings, uint32_t op,
                                         ProbeVkexecDrop drop)
{
    static uint32_t dropped_op;
    static ProbeVkexecDrop picks;
    static VkExecOpFn replay;
    dropped_op = op;
    picks = drop;
    std::vector<Setting> all = probe_vkexec_settings();
    all.insert(all.end(), settings.begin(), settings.end());
    return run_on_device(
        all,
        [] {
            probe_vkexec_expect();
            replay = vk_exec_handlers[dropped_op];
            vk_exec_handlers[dropped_op] = [](VkExec *ex, uint32_t code, const void *payload) {
                if (!picks(payload))
                    replay(ex, code, payload);
            };
            EXPECT_EQ(probe_vkexec(), 1);
        },
        600);
}

// The run ended at the failed check's line, the line naming its part and the FAILED summary of
// a part counted as a clear or xfer check, without validation messages.
inline void expect_part_failed(const ChildResult &r, const std::string &line,
                               const std::string &part)
{
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("probe-vkexec: FAILED: " + line + "\nprobe-vkexec: the " + part +
                                " part failed; the parts after it were skipped\nprobe-vkexec: "
                                "FAILED (a clear or xfer check failed, 0 validation errors)\n"))
        << r.out << r.err;
    EXPECT_FALSE(has(r.out, "probe-vkexec: " + part + " part passed")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}
