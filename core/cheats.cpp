// Stand-in for the cheats store until it is linked: the cheats that tests list, their states in
// memory, switched on the overlay's drawing thread.
#include "core/cheats.h"

#include <stdio.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/input_map.h"

// Keeps two fixed-size lists, built-in cheats and cheat file entries, each beside an array of
// on/off states that shares its index. The test calls append records, and the overlay's calls then
// read and switch them by index. Entries are never removed, so an index stays valid, and a new one
// starts switched off.
enum { BUILTIN_MAX = 16, CHEAT_MAX = 256 };

static CheatBuiltin builtins[BUILTIN_MAX];
static int builtin_states[BUILTIN_MAX];
static int nbuiltins;
static CheatInfo cheats[CHEAT_MAX];
static int cheat_states[CHEAT_MAX];
static int ncheats;
static const char *file_name = "";

int cheats_builtin_count(void)
{
    return nbuiltins;
}

const CheatBuiltin *cheats_builtin(int i)
{
    return i >= 0 && i < nbuiltins ? &builtins[i] : NULL;
}

int cheats_builtin_on(int i)
{
    return i >= 0 && i < nbuiltins && builtin_states[i];
}

void cheats_builtin_set(int i, int on)
{
    if (i >= 0 && i < nbuiltins)
        builtin_states[i] = on != 0;
}

int cheats_count(void)
{
    return ncheats;
}

const CheatInfo *cheats_info(int i)
{
    return i >= 0 && i < ncheats ? &cheats[i] : NULL;
}

int cheats_on(int i)
{
    return i >= 0 && i < ncheats && cheat_states[i];
}

void cheats_set(int i, int on)
{
    if (i >= 0 && i < ncheats)
        cheat_states[i] = on != 0;
}

// Bit number and action number are the same, so names come out in action order. With n of 0 or
// less, out is left untouched.
const char *cheats_buttons(uint32_t buttons, char *out, int n)
{
    if (n <= 0)
        return out;
    out[0] = 0;
    size_t used = 0;
    for (int action = 0; action < ACTION_COUNT; action++) {
        if (!(buttons >> action & 1))
            continue;
        int w = snprintf(out + used, (size_t)n - used, "%s%s", used ? "+" : "",
                         input_action_name(action));
        // snprintf returns the length it wanted to write, so this stops before used could pass the
        // buffer's end and make the remaining size wrap around.
        if (w < 0 || used + (size_t)w >= (size_t)n)
            break;
        used += (size_t)w;
    }
    return out;
}

const char *cheats_file(void)
{
    return file_name;
}

void cheats_test_builtin(const CheatBuiltin *cheat)
{
    if (nbuiltins == BUILTIN_MAX)
        rt_fatal("cheats: more than %d built-in cheats", BUILTIN_MAX);
    builtins[nbuiltins++] = *cheat;
}

void cheats_test_add(const CheatInfo *cheat)
{
    if (ncheats == CHEAT_MAX)
        rt_fatal("cheats: more than %d cheats", CHEAT_MAX);
    cheats[ncheats++] = *cheat;
}

void cheats_test_file(const char *name)
{
    // Only the pointer is kept, so the text must outlive its use here.
    file_name = name ? name : "";
}
