// The guest-function profiler.
//
// Calls come from any guest thread without a lock: a key's slot is claimed by compare-and-swap
// and every counter is an atomic add. A key that finds no slot within 64 probes is counted as
// dropped, so the tables never grow.
#include "runtime/fnprof.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/fnhook.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum { FP_MAX = 8, KEY_TEXT = 160 };

enum : uint64_t {
    TABLE_SLOTS = 65536,
    PROBES = 64,
    LOCK_WAITERS = 0x40000000,
    LOCK_WORD_LO = 0x10000,
    LOCK_WORD_HI = 0x8000000000,
};

enum : uint64_t { SLOT_EMPTY = 0, SLOT_CLAIMED = 1, SLOT_READY = 2 };

typedef struct FpSlot {
    uint64_t key;
    uint64_t used;
    uint64_t n;
    uint64_t held;    // calls while the lock was held by another thread
    uint64_t waiters; // calls while the lock had waiters
} FpSlot;

typedef struct FpFunc {
    uint64_t addr;
    uint64_t calls;
    uint64_t dropped; // keys that found no slot
    int word;         // the first argument points to a lock word
    FpSlot *by_x0;
    FpSlot *by_lr;
    FpSlot *by_tid;
    FpSlot *by_owner;
} FpFunc;

typedef void (*KeyTextFn)(uint64_t key, char *out, size_t cap);

static FpFunc fp[FP_MAX];
static int nfp;
static int g_fnprof;
static uint64_t fp_presents;
static int reported;

// --- start -------------------------------------------------------------------------------------

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One item of the list, up to a comma or the end: an optional '*', then a nonzero hexadecimal
// address with an optional "0x". Advances *p past the item and its comma; 0 when it is no
// such item.
static int parse_item(const char **p, uint64_t *addr, int *word)
{
    const char *s = *p;
    *word = *s == '*';
    s += *word;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    uint64_t v = 0;
    int digits = 0;
    for (; hex_digit(*s) >= 0; s++, digits++)
        v = v << 4 | (uint64_t)hex_digit(*s);
    if (!digits || digits > 16 || !v || (*s && *s != ','))
        return 0;
    *addr = v;
    *p = *s ? s + 1 : s;
    return 1;
}

static FpSlot *table_new(void)
{
    FpSlot *t = (FpSlot *)calloc(TABLE_SLOTS, sizeof *t);
    if (!t)
        rt_fatal("fnprof: out of memory");
    return t;
}

static void func_add(uint64_t addr, int word)
{
    fp[nfp++] = {addr, 0, 0, word, table_new(), table_new(), table_new(), table_new()};
    fnhook_count(addr);
}

void fnprof_init(void)
{
    const char *list = cfg_get("ZYQ_FNPROF");
    if (!list)
        return;
    const char *p = list;
    while (*p && nfp < FP_MAX) {
        const char *item = p;
        uint64_t addr;
        int word;
        if (!parse_item(&p, &addr, &word)) {
            rt_log("fnprof: ZYQ_FNPROF item \"%.*s\" is not a guest function address; the list "
                   "ends there",
                   (int)strcspn(item, ","), item);
            break;
        }
        func_add(addr, word);
    }
    if (*p && nfp == FP_MAX)
        rt_log("fnprof: ZYQ_FNPROF names more than %d functions; the rest are not counted", FP_MAX);
    rt_log("fnprof: counting the calls of %d guest functions", nfp);
    if (nfp)
        __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELEASE);
}

// --- counting ----------------------------------------------------------------------------------

// The slot of key, claimed when it is new; NULL (and counted as dropped) when 64 slots from the
// key's place are taken by other keys.
static FpSlot *slot(FpFunc *f, FpSlot *t, uint64_t key)
{
    uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> 48;
    for (uint64_t k = 0; k < PROBES; k++, i = (i + 1) & (TABLE_SLOTS - 1)) {
        FpSlot *s = &t[i];
        uint64_t used = __atomic_load_n(&s->used, __ATOMIC_ACQUIRE);
        if (used == SLOT_EMPTY && __atomic_compare_exchange_n(&s->used, &used, SLOT_CLAIMED, false,
                                                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            __atomic_store_n(&s->key, key, __ATOMIC_RELAXED);
            __atomic_store_n(&s->used, SLOT_READY, __ATOMIC_RELEASE);
            return s;
        }
        while (used == SLOT_CLAIMED) {
            __builtin_ia32_pause();
            used = __atomic_load_n(&s->used, __ATOMIC_ACQUIRE);
        }
        if (__atomic_load_n(&s->key, __ATOMIC_RELAXED) == key)
            return s;
    }
    __atomic_fetch_add(&f->dropped, 1, __ATOMIC_RELAXED);
    return NULL;
}

static void bump(FpFunc *f, FpSlot *t, uint64_t key, int held, int waiters)
{
    FpSlot *s = slot(f, t, key);
    if (!s)
        return;
    __atomic_fetch_add(&s->n, 1, __ATOMIC_RELAXED);
    if (held)
        __atomic_fetch_add(&s->held, 1, __ATOMIC_RELAXED);
    if (waiters)
        __atomic_fetch_add(&s->waiters, 1, __ATOMIC_RELAXED);
}

// The lock word at a guest address; 0 when the address cannot hold one or cannot be read.
static uint32_t lock_word(uint64_t x0)
{
    uint32_t word;
    if (x0 & 3 || x0 < LOCK_WORD_LO || x0 >= LOCK_WORD_HI || !plat_mem_read(x0, &word, 4))
        return 0;
    return word;
}

static FpFunc *func_of(uint64_t addr)
{
    for (int i = 0; i < nfp; i++)
        if (fp[i].addr == addr)
            return &fp[i];
    return NULL;
}

void fnprof_hit(uint64_t addr, uint64_t lr, uint64_t x0)
{
    FpFunc *f = __atomic_load_n(&g_fnprof, __ATOMIC_ACQUIRE) ? func_of(addr) : NULL;
    if (!f)
        return;
    __atomic_fetch_add(&f->calls, 1, __ATOMIC_RELAXED);
    uint32_t tid = kern_cur_handle();
    uint32_t word = f->word ? lock_word(x0) : 0;
    uint32_t owner = word & ~(uint32_t)LOCK_WAITERS;
    int held = owner && owner != tid;
    int waiters = (word & LOCK_WAITERS) != 0;
    bump(f, f->by_x0, x0, held, waiters);
    bump(f, f->by_lr, lr, held, waiters);
    bump(f, f->by_tid, tid, held, waiters);
    if (held)
        bump(f, f->by_owner, (uint64_t)tid << 32 | owner, held, waiters);
}

void fnprof_frame(uint64_t frame)
{
    (void)frame;
    if (__atomic_load_n(&g_fnprof, __ATOMIC_ACQUIRE))
        __atomic_fetch_add(&fp_presents, 1, __ATOMIC_RELAXED);
}

// --- report ------------------------------------------------------------------------------------

static void key_hex(uint64_t key, char *out, size_t cap)
{
    snprintf(out, cap, "%#llx", (unsigned long long)key);
}

static void key_caller(uint64_t key, char *out, size_t cap)
{
    ldr_describe(key, out, cap);
}

static void key_owner(uint64_t key, char *out, size_t cap)
{
    snprintf(out, cap, "thread %#x waits on owner %#x", (unsigned)(key >> 32), (unsigned)key);
}

// Most calls first; keys of as many calls in ascending order, so that a report reads the same
// every time.
static int by_n(const void *a, const void *b)
{
    const FpSlot *x = (const FpSlot *)a, *y = (const FpSlot *)b;
    if (x->n != y->n)
        return x->n > y->n ? -1 : 1;
    return x->key < y->key ? -1 : x->key > y->key;
}

// Logs the max keys of a table with the most calls.
static void top(const FpSlot *t, const char *list, int max, double frames, KeyTextFn key_text)
{
    static FpSlot sorted[TABLE_SLOTS];
    size_t n = 0;
    for (uint64_t i = 0; i < TABLE_SLOTS; i++)
        if (t[i].n)
            sorted[n++] = t[i];
    qsort(sorted, n, sizeof *sorted, by_n);
    for (size_t i = 0; i < n && i < (size_t)max; i++) {
        const FpSlot *s = &sorted[i];
        char text[KEY_TEXT];
        key_text(s->key, text, sizeof text);
        rt_log(
            "fnprof:   %-7s %-48s %10.1f calls/frame, held by another %5.1f %%, waiters %5.1f %%",
            list, text, (double)s->n / frames, (double)s->held * 100.0 / (double)s->n,
            (double)s->waiters * 100.0 / (double)s->n);
    }
}

void fnprof_report(void)
{
    if (__atomic_exchange_n(&reported, 1, __ATOMIC_ACQ_REL))
        return;
    __atomic_store_n(&g_fnprof, 0, __ATOMIC_RELEASE);
    uint64_t presents = __atomic_load_n(&fp_presents, __ATOMIC_RELAXED);
    double frames = presents ? (double)presents : 1.0;
    for (int i = 0; i < nfp; i++) {
        const FpFunc *f = &fp[i];
        char at[KEY_TEXT];
        rt_log("fnprof: %s: %llu calls over %.0f frames, %.1f per frame (%llu not tabled)",
               ldr_describe(f->addr, at, sizeof at), (unsigned long long)f->calls, frames,
               (double)f->calls / frames, (unsigned long long)f->dropped);
        top(f->by_x0, "x0", 12, frames, key_hex);
        top(f->by_lr, "caller", 12, frames, key_caller);
        top(f->by_tid, "thread", 8, frames, key_hex);
        top(f->by_owner, "owner", 8, frames, key_owner);
    }
}
