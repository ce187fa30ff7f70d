// Override and observer records placed in their link-time sections survive linking.
#include <string.h>

#include <gtest/gtest.h>

#include "runtime/host.h"

// Puts an override record and an observer record that share one function into their sections, then
// looks both up by name between the start and stop symbols and calls the override through its
// pointer, which must leave 42 in x0.
static void fixture_override(Cpu *cpu)
{
    cpu->x[0] = 42;
}

RT_OVERRIDE(fixture_ovr, "_ZN7fixture8overrideEv", fixture_override, 0);
RT_OBSERVER(fixture_obs, "_ZN7fixture8observedEv", fixture_override, 121);

static const RtHostEntry *find(const RtHostEntry *begin, const RtHostEntry *end, const char *name)
{
    for (const RtHostEntry *e = begin; e < end; e++)
        if (e->name && !strcmp(e->name, name))
            return e;
    return nullptr;
}

TEST(HostSections, RecordsAreFoundAtRunTime)
{
    const RtHostEntry *o = find(__start_zyq_ovr, __stop_zyq_ovr, "_ZN7fixture8overrideEv");
    ASSERT_NE(o, nullptr);
    Cpu cpu = {};
    o->fn(&cpu);
    EXPECT_EQ(cpu.x[0], 42u);
    EXPECT_EQ(o->game, 0);
    const RtHostEntry *b = find(__start_zyq_obs, __stop_zyq_obs, "_ZN7fixture8observedEv");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->game, 121);
    EXPECT_EQ(find(__start_zyq_ovr, __stop_zyq_ovr, "_ZN7fixture8observedEv"), nullptr);
    // Pointer subtraction counts whole records, so the product matches the distance in bytes when
    // the section holds an exact number of records with no padding between them.
    EXPECT_EQ((__stop_zyq_ovr - __start_zyq_ovr) * sizeof(RtHostEntry),
              (size_t)((const char *)__stop_zyq_ovr - (const char *)__start_zyq_ovr));
}
