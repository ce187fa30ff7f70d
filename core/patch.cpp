// The patch table of the runtime core and when the guest code started.
#include "core/patch.h"

#include <string.h>

// Counts the terminating zero, so the longest name that fits has 31 characters.
enum { PATCH_NAME_CAP = 32 };

static char names[RT_PATCH_SETS_MAX][PATCH_NAME_CAP];
static int set_count;
uint8_t rt_patch_on[RT_PATCH_SETS_MAX];

alignas(4096) static uint8_t page[4096];
static uint64_t guest_start_ns;

int rt_patch_add(const char *name, int on)
{
    // Checked before the copy: strcpy has no bound of its own, and set_count is the next free row
    // of both arrays.
    if (set_count == RT_PATCH_SETS_MAX || strlen(name) >= PATCH_NAME_CAP)
        return -1;
    strcpy(names[set_count], name);
    rt_patch_on[set_count] = on != 0;
    return set_count++;
}

int rt_patch_set(const char *name)
{
    // The first match wins. Adding does not look for duplicates, so a second family of the same
    // name is reached only by its index.
    for (int i = 0; i < set_count; i++)
        if (!strcmp(names[i], name))
            return i;
    return -1;
}

int rt_patch_enabled(int set)
{
    return set >= 0 && set < set_count && rt_patch_on[set];
}

void rt_patch_switch(int set, int on)
{
    if (set >= 0 && set < set_count)
        rt_patch_on[set] = on != 0;
}

void rt_patch_disable(int set)
{
    rt_patch_switch(set, 0);
}

int rt_patches_add(int first_set, const ModSet *mod_sets, int n)
{
    // Comparing n with the room left avoids a sum that could overflow: with 250 families present,
    // n may be at most 6.
    if (first_set != set_count || n < 0 || n > RT_PATCH_SETS_MAX - set_count)
        return 0;
    // Every name is checked before the first is added, so the adds below cannot fail halfway and
    // leave part of a library in the table.
    for (int i = 0; i < n; i++)
        if (!mod_sets[i].name || strlen(mod_sets[i].name) >= PATCH_NAME_CAP)
            return 0;
    for (int i = 0; i < n; i++)
        rt_patch_add(mod_sets[i].name, mod_sets[i].on);
    return 1;
}

uint8_t *rt_patch_page(void)
{
    return page;
}

uint64_t rt_guest_start_ns(void)
{
    return guest_start_ns;
}

void rt_guest_set_start_ns(uint64_t ns)
{
    guest_start_ns = ns;
}
