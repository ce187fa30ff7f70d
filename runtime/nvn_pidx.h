// The pool index: the guest ranges of memory pools sorted by start, with the running maximum of
// their ends, so that every pool that may hold an address is found without walking the whole
// array even where pools overlap. The NVN front end and the Vulkan memory module keep one each;
// each guards its own with a lock of its own.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct pidx_ent {
    uintptr_t lo, hi; // the range [lo, hi)
    uintptr_t base;   // where offsets into the range count from
    void *buf;        // the keeper's own record of the pool
    uint64_t gpu;     // the range's GPU address
    const void *key;  // the NVN pool the entry stands for
    int res;
} pidx_ent;

typedef struct pidx_t {
    pidx_ent *e;
    uintptr_t *maxhi; // the largest hi among the entries up to and including each
    int n, cap;
} pidx_t;

// The first entry whose lo is above addr; the entries before it are the candidates for addr,
// nearest last.
static inline int pidx_upper(const pidx_t *x, uintptr_t addr)
{
    int lo = 0, hi = x->n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (x->e[mid].lo > addr)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

static inline void pidx_fix_maxhi(pidx_t *x, int from)
{
    for (int i = from; i < x->n; i++) {
        uintptr_t before = i ? x->maxhi[i - 1] : 0;
        x->maxhi[i] = before > x->e[i].hi ? before : x->e[i].hi;
    }
}

// The entry of key, or -1.
static inline int pidx_find_key(const pidx_t *x, const void *key)
{
    for (int i = 0; i < x->n; i++)
        if (x->e[i].key == key)
            return i;
    return -1;
}

static inline void pidx_remove_at(pidx_t *x, int i)
{
    memmove(&x->e[i], &x->e[i + 1], (size_t)(x->n - i - 1) * sizeof x->e[0]);
    x->n--;
    pidx_fix_maxhi(x, i);
}

// Makes room for one more entry (64 at first, then doubling): 0 when memory ran out, which
// leaves the index as it was.
static inline int pidx_reserve(pidx_t *x)
{
    if (x->n < x->cap)
        return 1;
    int cap = x->cap ? x->cap * 2 : 64;
    pidx_ent *e = (pidx_ent *)realloc(x->e, (size_t)cap * sizeof *e);
    if (e)
        x->e = e;
    uintptr_t *maxhi = (uintptr_t *)realloc(x->maxhi, (size_t)cap * sizeof *maxhi);
    if (maxhi)
        x->maxhi = maxhi;
    if (!e || !maxhi)
        return 0;
    x->cap = cap;
    return 1;
}

// Inserts after every entry whose lo is not above the new one's (room reserved); its index.
static inline int pidx_insert(pidx_t *x, pidx_ent ent)
{
    int at = pidx_upper(x, ent.lo);
    memmove(&x->e[at + 1], &x->e[at], (size_t)(x->n - at) * sizeof x->e[0]);
    x->e[at] = ent;
    x->n++;
    pidx_fix_maxhi(x, at);
    return at;
}

// The nearest entry that holds all of [addr, end) (an entry whose hi is end counts), or -1.
static inline int pidx_holder(const pidx_t *x, uintptr_t addr, uintptr_t end)
{
    for (int i = pidx_upper(x, addr) - 1; i >= 0 && x->maxhi[i] >= end; i--)
        if (x->e[i].hi >= end)
            return i;
    return -1;
}

// 1 when entry i overlaps no other entry.
static inline int pidx_alone(const pidx_t *x, int i)
{
    return (i == 0 || x->maxhi[i - 1] <= x->e[i].lo) &&
           (i == x->n - 1 || x->e[i + 1].lo >= x->e[i].hi);
}

static inline void pidx_free(pidx_t *x)
{
    free(x->e);
    free(x->maxhi);
    *x = pidx_t{};
}
