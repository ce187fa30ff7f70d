// The physics guard. The game's jiggle physics integrates particle systems that follow a pose;
// once a particle's state turns non-finite or flies far from its pose, the whole system is thrown
// out of shape on screen. Before each call of the integrator the guard checks the system the game
// passes in and, when a particle has run away, puts every particle back on its pose. It works
// only on the build whose integrator it knows, recognised by the integrator's first code bytes.
#include "runtime/jiggle_guard.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/fnhook.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

// The integrator of "ZYQ 3.0.1": main module base plus 0x88D668, and its first eight bytes.
static const uint64_t INTEGRATOR_OFFSET = 0x88D668;
static const uint64_t INTEGRATOR = 0x7000000000 + INTEGRATOR_OFFSET;
static const uint64_t INTEGRATOR_CODE = 0x6D0123E9FC180FEA;

// A runaway particle is more than 100 units from its pose.
static const float RUNAWAY_DISTANCE_SQUARED = 10000.0f;

enum { RESETS_LOGGED = 5 };

// The game's particle system: the guest address of its particle array and the count.
typedef struct ParticleSystem {
    uint8_t pad[0x10];
    uint64_t particles;
    uint32_t count;
} ParticleSystem;

typedef struct Particle {
    float position[3];
    uint8_t pad0[0x14];
    float second[3]; // a second position vector
    uint8_t pad1[0x24];
    float third[3]; // a third position vector
    uint8_t pad2[4];
    float motion[3];
    uint8_t pad3[4];
    float pose[3]; // the rest position
    uint8_t pad4[0x34];
} Particle;

static_assert(offsetof(ParticleSystem, particles) == 0x10 &&
                  offsetof(ParticleSystem, count) == 0x18,
              "particle system layout");
static_assert(offsetof(Particle, second) == 0x20 && offsetof(Particle, third) == 0x50 &&
                  offsetof(Particle, motion) == 0x60 && offsetof(Particle, pose) == 0x70 &&
                  sizeof(Particle) == 176,
              "particle layout");

static uint32_t resets;

static int finite3(const float v[3])
{
    return isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2]);
}

static int ran_away(const Particle *p)
{
    if (!finite3(p->position) || !finite3(p->second))
        return 1;
    float dx = p->position[0] - p->pose[0], dy = p->position[1] - p->pose[1],
          dz = p->position[2] - p->pose[2];
    float d2 = fmaf(dz, dz, fmaf(dy, dy, dx * dx));
    return !(d2 <= RUNAWAY_DISTANCE_SQUARED); // a NaN distance runs away too
}

// A particle whose pose is not finite has nowhere to go back to and is left alone.
static void put_back(Particle *p)
{
    if (!finite3(p->pose))
        return;
    memcpy(p->position, p->pose, sizeof p->pose);
    memcpy(p->second, p->pose, sizeof p->pose);
    memcpy(p->third, p->pose, sizeof p->pose);
    memset(p->motion, 0, sizeof p->motion);
}

// On every entry of the integrator, before its code; the common case only reads.
static void guard(Cpu *cpu)
{
    uint64_t system_addr = cpu->x[0];
    const ParticleSystem *system = (const ParticleSystem *)(uintptr_t)system_addr;
    uint32_t count = system->count;
    Particle *particles = (Particle *)(uintptr_t)system->particles;
    if (!count || !particles)
        return;
    uint32_t first = 0;
    while (first < count && !ran_away(&particles[first]))
        first++;
    if (first == count)
        return;
    for (uint32_t i = 0; i < count; i++)
        put_back(&particles[i]);
    if (__atomic_add_fetch(&resets, 1, __ATOMIC_RELAXED) <= RESETS_LOGGED)
        rt_log("jiggle guard: particle system %#llx ran away (particle %u of %u); put back on its "
               "pose",
               (unsigned long long)system_addr, first, count);
}

void jiggle_guard_init(void)
{
    const char *setting = cfg_get("ZYQ_JIGGLE_GUARD");
    if (setting && !strcmp(setting, "0"))
        return;
    uint64_t code = 0;
    if (plat_mem_readable(INTEGRATOR, sizeof code))
        memcpy(&code, (const void *)(uintptr_t)INTEGRATOR, sizeof code);
    if (code != INTEGRATOR_CODE) {
        rt_log("jiggle guard: off, main+%#llx is not ZYQ 3.0.1's integrator",
               (unsigned long long)INTEGRATOR_OFFSET);
        return;
    }
    fnhook_observe(INTEGRATOR, guard);
    rt_log("jiggle guard: on (ZYQ_JIGGLE_GUARD=0 turns it off)");
}
