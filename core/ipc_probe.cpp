// The runtime core's IPC probe (--probe-ipc). This runtime core opens no IPC sessions to the
// console's services: the game's service calls reach host code through the override and observer
// records that the registry binds to the game's imports. The probe checks that routing: every
// record names a symbol and a function, no symbol has two different functions for one game
// build (the first would win without a word), and every record that applies to the running
// build is the one the registry answers for its symbol.
#include <stdio.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/probe_check.h"

typedef struct Table {
    const char *kind;
    const RtHostEntry *begin, *end;
    GuestFn (*lookup)(const char *name);
} Table;

// The first record of the same name and game build before e, or NULL.
static const RtHostEntry *earlier_twin(const Table *t, const RtHostEntry *e)
{
    for (const RtHostEntry *o = t->begin; o < e; o++)
        if (o->name && !strcmp(o->name, e->name) && o->game == e->game)
            return o;
    return NULL;
}

static int probe_table(ProbeTally *tally, const Table *t)
{
    int named = 0;
    for (const RtHostEntry *e = t->begin; e < t->end; e++) {
        if (!e->name) {
            probe_check(tally, e->fn == NULL, "  FAIL: an unnamed %s record has a function",
                        t->kind);
            continue;
        }
        named++;
        probe_check(tally, e->name[0] && e->fn, "  FAIL: %s %s has no function or no name", t->kind,
                    e->name);
        const RtHostEntry *twin = earlier_twin(t, e);
        probe_check(tally, !twin || twin->fn == e->fn,
                    "  FAIL: %s %s has two functions for game build %d", t->kind, e->name, e->game);
        if (!e->game || e->game == rt_game_version())
            probe_check(tally, twin || t->lookup(e->name) != NULL,
                        "  FAIL: the registry does not answer for %s %s", t->kind, e->name);
    }
    return named;
}

int probe_ipc(void)
{
    ProbeTally tally = {0, 0};
    const Table tables[] = {{"override", __start_zyq_ovr, __stop_zyq_ovr, hostfn_override},
                            {"observer", __start_zyq_obs, __stop_zyq_obs, hostfn_observer}};
    int overrides = probe_table(&tally, &tables[0]);
    int observers = probe_table(&tally, &tables[1]);
    printf("ipc: no IPC sessions; %d overrides and %d observers answer the game's service calls "
           "(game build %d)\n",
           overrides, observers, rt_game_version());
    if (tally.failures)
        printf("probe-ipc: FAILED (%u of %u checks)\n", tally.failures, tally.checks);
    else
        printf("probe-ipc: passed\n");
    fflush(stdout);
    return tally.failures ? 1 : 0;
}
