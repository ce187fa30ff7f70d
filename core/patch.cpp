// The patch table and the game facts of the runtime core.
#include "core/patch.h"

#include <string.h>

enum { PATCH_SETS_MAX = 64, PATCH_NAME_CAP = 32 };

static struct {
    char name[PATCH_NAME_CAP];
    int on;
} sets[PATCH_SETS_MAX];
static int set_count;

alignas(4096) static uint8_t page[4096];
static int game_version;
static uint64_t guest_start_ns;

int rt_patch_add(const char *name, int on)
{
    if (set_count == PATCH_SETS_MAX || strlen(name) >= PATCH_NAME_CAP)
        return -1;
    strcpy(sets[set_count].name, name);
    sets[set_count].on = on != 0;
    return set_count++;
}

int rt_patch_set(const char *name)
{
    for (int i = 0; i < set_count; i++)
        if (!strcmp(sets[i].name, name))
            return i;
    return -1;
}

int rt_patch_enabled(int set)
{
    return set >= 0 && set < set_count && sets[set].on;
}

void rt_patch_switch(int set, int on)
{
    if (set >= 0 && set < set_count)
        sets[set].on = on != 0;
}

void rt_patch_disable(int set)
{
    rt_patch_switch(set, 0);
}

uint8_t *rt_patch_page(void)
{
    return page;
}

int rt_game_version(void)
{
    return game_version;
}

void rt_game_set_version(int version)
{
    game_version = version;
}

uint64_t rt_guest_start_ns(void)
{
    return guest_start_ns;
}

void rt_guest_set_start_ns(uint64_t ns)
{
    guest_start_ns = ns;
}
