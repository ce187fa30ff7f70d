// The physics guard: which builds it goes on for, and what it does on entry of the game's
// particle integrator (reached here as the function-entry hooks reach it) to a system whose
// particles ran away, stayed close, or are not there at all.
//
// The hook table is process state, so every case runs in a child. The integrator's address lies
// where AddressSanitizer keeps its shadow memory, so the cases that need its code there do not
// run under that sanitizer.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fnhook.h"
#include "runtime/jiggle_guard.h"
#include "tests/support/child_checks.h"
#include "tests/support/guest_arena.h"
#include "tests/support/settings.h"

// The page covers the integrator's address: it lies 0xD668 bytes into the 0x10000 mapped from
// CODE_PAGE. INTEGRATOR_CODE is the eight bytes the guard must find there to go on.
static const uint64_t INTEGRATOR = 0x700088D668;
static const uint64_t INTEGRATOR_CODE = 0x6D0123E9FC180FEA;
static const uint64_t CODE_PAGE = 0x7000880000, CODE_SIZE = 0x10000;

static const char ON[] = "[host] jiggle guard: on (ZYQ_JIGGLE_GUARD=0 turns it off)\n";
static const char OFF[] = "[host] jiggle guard: off, main+0x88d668 is not ZYQ 3.0.1's integrator\n";

// The layout has to match what the guard reads in memory. The pads put second at 0x20, third at
// 0x50, motion at 0x60 and pose at 0x70, and the last one fills the size up to 176 bytes.
struct Particle {
    float position[3];
    uint8_t pad0[0x14];
    float second[3];
    uint8_t pad1[0x24];
    float third[3];
    uint8_t pad2[4];
    float motion[3];
    uint8_t pad3[4];
    float pose[3];
    uint8_t pad4[0x34];
};

static_assert(sizeof(Particle) == 176, "the game's particle");

// The array's address is at 0x10 and the count at 0x18. The address is a plain 64-bit number, as
// in the game's memory.
struct ParticleSystem {
    uint8_t pad[0x10];
    uint64_t particles;
    uint32_t count;
};

// n particles resting on poses along x, each a little off its pose and moving.
static std::vector<Particle> resting(int n)
{
    std::vector<Particle> p(n);
    memset(p.data(), 0, n * sizeof(Particle));
    for (int i = 0; i < n; i++) {
        // Particle 2 gets the pose (20, 1, 2) and the position (20.5, 1.5, 2.5), less than one
        // unit away. That is far inside the limit, yet not on the pose, so a reset can be told
        // from a particle that was left alone.
        float pose[3] = {10.0f * (float)i, 1, 2};
        memcpy(p[i].pose, pose, sizeof pose);
        for (int k = 0; k < 3; k++) {
            p[i].position[k] = pose[k] + 0.5f;
            p[i].second[k] = pose[k] + 0.25f;
            p[i].third[k] = pose[k] - 0.25f;
            p[i].motion[k] = 3;
        }
    }
    return p;
}

// Compares exactly, since a reset copies the pose. A NaN is unequal to everything and so counts as
// not on the pose.
static bool on_pose(const Particle &p)
{
    for (int k = 0; k < 3; k++)
        if (p.position[k] != p.pose[k] || p.second[k] != p.pose[k] || p.third[k] != p.pose[k] ||
            p.motion[k] != 0)
            return false;
    return true;
}

// Puts the particle at that offset from its pose.
static void place(Particle &p, float dx, float dy, float dz)
{
    // Moves only the position; second and third stay near the pose, so the distance alone decides.
    p.position[0] = p.pose[0] + dx;
    p.position[1] = p.pose[1] + dy;
    p.position[2] = p.pose[2] + dz;
}

// One entry of the integrator with the system in x0; the integrator itself then runs.
static void enter_integrator(ParticleSystem *system)
{
    Cpu cpu = {};
    // The guard takes the system's address from the first argument register, as the integrator
    // would.
    cpu.x[0] = (uint64_t)(uintptr_t)system;
    EXPECT_EQ(rt_fn_hook(&cpu, INTEGRATOR), 0) << "the guard only observes";
}

// The system only borrows the vector's storage, so the vector has to outlive it and must not grow
// meanwhile.
static ParticleSystem system_of(std::vector<Particle> &p)
{
    ParticleSystem s = {};
    s.particles = (uint64_t)(uintptr_t)p.data();
    s.count = (uint32_t)p.size();
    return s;
}

// The body in a child whose integrator's code is code (none mapped for 0), after the start.
template <typename F>
static ChildResult with_integrator(uint64_t code, const std::vector<Setting> &settings, F body)
{
    return run_with_settings(settings, [&] {
        GuestArena *page = NULL;
        if (code) {
            // The code has to be in place before jiggle_guard_init, which reads it to decide
            // whether to go on. The mapping stays until the body is done.
            page = new GuestArena(CODE_PAGE, CODE_SIZE);
            memcpy((void *)(uintptr_t)INTEGRATOR, &code, sizeof code);
        }
        jiggle_guard_init();
        body();
        delete page;
        exit_with_test_result();
    });
}

#if defined(__SANITIZE_ADDRESS__)
// The skip returns from the function it stands in, so the macro belongs directly in a test's body.
// Checks placed above it still run under the sanitizer.
#define NEEDS_INTEGRATOR_CODE() GTEST_SKIP() << "the integrator's address is ASan's shadow"
#else
#define NEEDS_INTEGRATOR_CODE()
#endif

TEST(JiggleGuardStart, OnlyTheKnownIntegratorGetsTheGuard)
{
    // Needs no mapping at the integrator's address, so it comes before the skip. The guard must
    // survive an address it cannot read and stay off.
    ChildResult r = with_integrator(0, {}, [] {});
    expect_child_passed(r);
    EXPECT_NE(r.err.find(OFF), std::string::npos) << "nothing readable there: " << r.err;
    NEEDS_INTEGRATOR_CODE();
    // A single differing bit is enough to count as another build.
    r = with_integrator(INTEGRATOR_CODE ^ 1, {}, [] {});
    expect_child_passed(r);
    EXPECT_NE(r.err.find(OFF), std::string::npos) << "another build: " << r.err;
    r = with_integrator(INTEGRATOR_CODE, {{"ZYQ_JIGGLE_GUARD", "1"}}, [] {});
    expect_child_passed(r);
    EXPECT_NE(r.err.find(ON), std::string::npos) << r.err;
}

TEST(JiggleGuardStart, TheSettingZeroInstallsAndLogsNothing)
{
    NEEDS_INTEGRATOR_CODE();
    ChildResult r = with_integrator(INTEGRATOR_CODE, {{"ZYQ_JIGGLE_GUARD", "0"}}, [] {
        std::vector<Particle> p = resting(4);
        p[1].position[0] = NAN;
        ParticleSystem s = system_of(p);
        enter_integrator(&s);
        EXPECT_TRUE(isnan(p[1].position[0])) << "no guard ran";
    });
    expect_child_passed(r);
    // Neither the on line nor the off line may appear, so the search is for the words they share.
    EXPECT_EQ(r.err.find("jiggle guard"), std::string::npos) << r.err;
}

TEST(JiggleGuardCheck, ARunawayPutsEveryParticleWithAFinitePoseBack)
{
    NEEDS_INTEGRATOR_CODE();
    std::string system_text;
    ChildResult r = with_integrator(INTEGRATOR_CODE, {}, [&] {
        std::vector<Particle> p = resting(6);
        // One bad particle resets the whole system: 0, 1, 2 and 4 were resting and are moved to
        // their poses too.
        p[3].position[1] = NAN;
        p[5].pose[2] = INFINITY;
        // Copied after the pose was made infinite, so the comparison below covers that value as
        // well. It compares bytes, which also works for values that are not finite.
        Particle no_pose = p[5];
        ParticleSystem s = system_of(p);
        enter_integrator(&s);
        for (int i = 0; i < 5; i++)
            EXPECT_TRUE(on_pose(p[i])) << i;
        EXPECT_EQ(memcmp(&p[5], &no_pose, sizeof no_pose), 0) << "nowhere to go back to";
        // The address exists only in the child, so the child prints it for the parent to build the
        // expected log line.
        char text[64];
        snprintf(text, sizeof text, "%#llx", (unsigned long long)(uintptr_t)&s);
        printf("system %s\n", text);
    });
    expect_child_passed(r);
    char system[64] = {};
    ASSERT_EQ(sscanf(r.out.c_str(), "system %63s", system), 1);
    // The log names particle 3, the first one found, although 5 has an unusable pose as well.
    EXPECT_NE(r.err.find(std::string("[host] jiggle guard: particle system ") + system +
                         " ran away (particle 3 of 6); put back on its pose\n"),
              std::string::npos)
        << r.err;
}

TEST(JiggleGuardCheck, WhatCountsAsRunningAway)
{
    NEEDS_INTEGRATOR_CODE();
    // The limit of 100 itself is still allowed. Over three axes 60, -48 and 64 give 3600 + 2304 +
    // 4096 = 10000, exactly 100 squared. In the last case the difference of 6e38 is beyond a
    // float's range and becomes infinite, though both values are finite.
    const struct {
        const char *what;
        void (*change)(Particle &p);
        bool runaway;
    } cases[] = {
        {"100 units away", [](Particle &p) { place(p, 100, 0, 0); }, false},
        {"100.01 units away", [](Particle &p) { place(p, 100.01f, 0, 0); }, true},
        {"100 units over three axes", [](Particle &p) { place(p, 60, -48, 64); }, false},
        {"an infinite position", [](Particle &p) { p.position[2] = -INFINITY; }, true},
        {"a non-finite second position", [](Particle &p) { p.second[0] = NAN; }, true},
        {"a non-finite third position", [](Particle &p) { p.third[0] = NAN; }, false},
        {"a non-finite motion", [](Particle &p) { p.motion[1] = INFINITY; }, false},
        {"a pose so far that the distance overflows",
         [](Particle &p) { p.pose[0] = 3e38f, p.position[0] = -3e38f; }, true},
    };
    ChildResult r = with_integrator(INTEGRATOR_CODE, {}, [&] {
        for (const auto &c : cases) {
            std::vector<Particle> p = resting(3);
            // The change goes to the last of three particles, so the guard has to look through the
            // whole array to find it. The first two were resting, and finding them on their poses
            // shows that the reset reached the others.
            c.change(p[2]);
            std::vector<Particle> before = p;
            ParticleSystem s = system_of(p);
            enter_integrator(&s);
            if (c.runaway)
                EXPECT_TRUE(on_pose(p[0]) && on_pose(p[1])) << c.what;
            else
                EXPECT_EQ(memcmp(p.data(), before.data(), p.size() * sizeof(Particle)), 0)
                    << c.what << ": the common case writes nothing";
        }
    });
    expect_child_passed(r);
}

TEST(JiggleGuardCheck, EmptySystemsAreLeftAlone)
{
    NEEDS_INTEGRATOR_CODE();
    ChildResult r = with_integrator(INTEGRATOR_CODE, {}, [] {
        std::vector<Particle> p = resting(2);
        // This would be a runaway if the guard looked at the array, so an untouched array shows
        // that it did not. One system has a count of 0 with a valid array, the other a count of 2
        // with a null one.
        p[0].position[0] = NAN;
        std::vector<Particle> before = p;
        ParticleSystem none = system_of(p);
        none.count = 0;
        enter_integrator(&none);
        ParticleSystem null_array = system_of(p);
        null_array.particles = 0;
        enter_integrator(&null_array);
        EXPECT_EQ(memcmp(p.data(), before.data(), p.size() * sizeof(Particle)), 0);
    });
    expect_child_passed(r);
    EXPECT_EQ(r.err.find("ran away"), std::string::npos);
}

TEST(JiggleGuardCheck, OnlyTheFirstFiveResetsAreLogged)
{
    NEEDS_INTEGRATOR_CODE();
    ChildResult r = with_integrator(INTEGRATOR_CODE, {}, [] {
        // All seven resets happen in one child because the number already logged is kept for the
        // process.
        for (int i = 0; i < 7; i++) {
            std::vector<Particle> p = resting(2);
            p[1].position[0] = NAN;
            ParticleSystem s = system_of(p);
            enter_integrator(&s);
            EXPECT_TRUE(on_pose(p[1])) << "reset " << i + 1 << " happens, logged or not";
        }
    });
    expect_child_passed(r);
    // Counts the log lines in the parent: seven resets must leave exactly five.
    int logged = 0;
    for (size_t at = r.err.find("ran away"); at != std::string::npos;
         at = r.err.find("ran away", at + 1))
        logged++;
    EXPECT_EQ(logged, 5);
}
