// The loader's module table, symbols and address descriptions.
//
// Records are written before the count that publishes them, so that readers (the crash report
// among them, inside a signal handler) take no lock.
#include "core/ldr.h"

#include <stdio.h>
#include <string.h>

#include "runtime/platform/platform.h"

typedef struct LdrSymbol {
    const char *name;
    uint64_t addr;
} LdrSymbol;

static RtModule linked[RT_MODULES_MAX];
static int linked_n;
static RtLayoutEntry layout[RT_MODULES_MAX];
static int layout_n;
static LdrSymbol symbols[LDR_SYMBOLS_MAX];
static int symbols_n;
// Serialises the three functions that append to the tables. Readers never take it, so a record
// must not change once its count has been published.
static PlatMutex table_lock;

int rt_link_module(const RtModule *m)
{
    plat_mutex_lock(&table_lock);
    int ok = linked_n < RT_MODULES_MAX;
    if (ok) {
        linked[linked_n] = *m;
        // The release store pairs with the acquire load in rt_linked_modules: a reader that sees
        // the new count also sees the whole record below it.
        __atomic_store_n(&linked_n, linked_n + 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&table_lock);
    return ok;
}

int rt_linked_modules(RtModule *out, int cap)
{
    int n = __atomic_load_n(&linked_n, __ATOMIC_ACQUIRE);
    if (n > cap)
        n = cap;
    for (int i = 0; i < n; i++)
        out[i] = linked[i];
    return n;
}

int rt_layout_add(const char *name, uint64_t base, uint64_t size)
{
    plat_mutex_lock(&table_lock);
    int ok = layout_n < RT_MODULES_MAX;
    if (ok) {
        layout[layout_n] = {name, base, size};
        __atomic_store_n(&layout_n, layout_n + 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&table_lock);
    return ok;
}

const RtLayoutEntry *rt_layout(void)
{
    // Hands out the table itself, so a caller must stop at rt_layout_count; the entries beyond it
    // may be half written.
    return layout;
}

int rt_layout_count(void)
{
    return __atomic_load_n(&layout_n, __ATOMIC_ACQUIRE);
}

int ldr_count(void)
{
    return rt_layout_count();
}

const RtLoaded *ldr_module(int index)
{
    return index >= 0 && index < rt_layout_count() ? &layout[index] : NULL;
}

const RtLoaded *ldr_module_named(const char *name)
{
    // The count is read once, so a module added during the scan is missed rather than read half
    // written.
    for (int i = 0, n = rt_layout_count(); i < n; i++)
        if (layout[i].name && strcmp(layout[i].name, name) == 0)
            return &layout[i];
    return NULL;
}

int ldr_symbol_add(const char *name, uint64_t addr)
{
    plat_mutex_lock(&table_lock);
    int ok = symbols_n < LDR_SYMBOLS_MAX;
    if (ok) {
        symbols[symbols_n] = {name, addr};
        __atomic_store_n(&symbols_n, symbols_n + 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&table_lock);
    return ok;
}

uint64_t ldr_symbol(const char *name)
{
    for (int i = 0, n = __atomic_load_n(&symbols_n, __ATOMIC_ACQUIRE); i < n; i++)
        if (!strcmp(symbols[i].name, name))
            return symbols[i].addr;
    return 0;
}

// Appends to a text of capacity cap, keeping room for the terminating NUL.
typedef struct Text {
    char *buf;
    size_t cap;
    size_t n;
} Text;

static void text_put(Text *t, const char *s)
{
    // Stops one short of cap: with cap 8 it stores at most 7 characters and leaves index 7 for the
    // NUL.
    while (*s && t->n + 1 < t->cap)
        t->buf[t->n++] = *s++;
}

static void text_hex(Text *t, uint64_t v)
{
    // Room for "0x", the 16 digits of a 64-bit value and the NUL.
    char digits[19] = "0x";
    int shift = 60;
    // Skips leading zero digits but stops at shift 0, so 0 still gives "0x0". For 0x1a0 the shift
    // falls from 60 to 8 and the digits are 1, a, 0.
    while (shift > 0 && !(v >> shift))
        shift -= 4;
    int k = 2;
    for (; shift >= 0; shift -= 4)
        digits[k++] = "0123456789abcdef"[(v >> shift) & 15];
    digits[k] = 0;
    text_put(t, digits);
}

const char *ldr_describe(uint64_t addr, char *buf, size_t cap)
{
    // With no capacity there is no room even for the NUL written at the end.
    if (!cap)
        return buf;
    Text t = {buf, cap, 0};
    const RtLayoutEntry *in = NULL;
    // Comparing the offset with the size avoids computing base + size, which could overflow. The
    // scan does not stop at a match, so the last module added wins.
    for (int i = 0, n = rt_layout_count(); i < n; i++)
        if (addr >= layout[i].base && addr - layout[i].base < layout[i].size)
            in = &layout[i];
    if (in) {
        text_put(&t, in->name);
        text_put(&t, "+");
        text_hex(&t, addr - in->base);
    } else {
        text_hex(&t, addr);
    }
    buf[t.n] = 0;
    return buf;
}

static char main_build_id[65];

const char *ldr_main_build_id(void)
{
    return main_build_id;
}

void ldr_main_build_id_set(const char *hex)
{
    snprintf(main_build_id, sizeof main_build_id, "%s", hex ? hex : "");
}
