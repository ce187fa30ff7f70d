// The graphics code's one associative container: an open-addressing hash map with linear probing
// from fixed-length byte keys to non-null pointers. Every operation is defined here, so each unit
// that includes the header has its own copy.
//
// A map whose fields are all zero except klen is empty and valid. The map has no lock: each user
// guards its maps with its own.
#pragma once

#include <assert.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct nvn_hmap {
    uint8_t *keys; // cap slots of klen bytes, slot i at byte i * klen
    void **vals;   // a null value marks an empty slot
    uint32_t klen; // fixed for the map's life; keys are compared byte for byte, padding included
    uint32_t cap;  // 0 before the first insertion, then a power of two, at least 64
    uint32_t n;    // occupied slots
} nvn_hmap;

enum : uint32_t { NVN_HM_FIRST_CAP = 64 };

static inline void nvn_hm_init(nvn_hmap *m, uint32_t klen)
{
    memset(m, 0, sizeof *m);
    m->klen = klen;
}

static inline uint64_t nvn_hm_hash(const void *key, size_t len)
{
    const uint8_t *p = (const uint8_t *)key;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t w;
        memcpy(&w, p, 8); // little-endian, like the host
        h ^= w;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    if (len) {
        uint64_t t = 0;
        memcpy(&t, p, len);
        h ^= t;
        h *= 0xff51afd7ed558ccdull;
    }
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// An 8-byte key as one word.
static inline uint64_t nvn_hm_word(const void *key)
{
    uint64_t w;
    memcpy(&w, key, sizeof w);
    return w;
}

// The home slot of a key. Keys of 8 bytes (the maps keyed by a handle or an address) hash with
// the length known, so the hash is a few instructions with no loop.
static inline uint32_t nvn_hm_home(const nvn_hmap *m, const void *key)
{
    uint64_t h = m->klen == 8 ? nvn_hm_hash(key, 8) : nvn_hm_hash(key, m->klen);
    return (uint32_t)h & (m->cap - 1);
}

static inline uint8_t *nvn_hm_key_at(const nvn_hmap *m, uint32_t slot)
{
    return m->keys + (size_t)slot * m->klen;
}

// Copies a key into a slot: one word for keys of 8 bytes.
static inline void nvn_hm_key_set(nvn_hmap *m, uint32_t slot, const void *key)
{
    if (m->klen == 8)
        memcpy(m->keys + 8 * (size_t)slot, key, 8);
    else
        memcpy(nvn_hm_key_at(m, slot), key, m->klen);
}

// The slot holding the key, or the empty slot where its probe ended. Each probe tests vals for
// an empty slot first, then compares the key: as one word for keys of 8 bytes, else byte for
// byte.
static inline uint32_t nvn_hm_find(const nvn_hmap *m, const void *key)
{
    uint32_t mask = m->cap - 1, i = nvn_hm_home(m, key);
    if (m->klen == 8) {
        uint64_t k = nvn_hm_word(key);
        while (m->vals[i] && nvn_hm_word(m->keys + 8 * (size_t)i) != k)
            i = (i + 1) & mask;
        return i;
    }
    while (m->vals[i] && memcmp(nvn_hm_key_at(m, i), key, m->klen) != 0)
        i = (i + 1) & mask;
    return i;
}

static inline void *nvn_hm_get(const nvn_hmap *m, const void *key)
{
    if (!m->n)
        return NULL;
    return m->vals[nvn_hm_find(m, key)];
}

// Keeps at least a quarter of the slots empty after the coming insertion, so every probe ends.
// The keys moved are distinct, so each goes to the first empty slot from its home without a
// compare.
static inline void nvn_hm_grow(nvn_hmap *m)
{
    if (4 * ((uint64_t)m->n + 1) <= 3 * (uint64_t)m->cap)
        return;
    uint32_t old_cap = m->cap;
    uint8_t *old_keys = m->keys;
    void **old_vals = m->vals;
    m->cap = old_cap ? 2 * old_cap : NVN_HM_FIRST_CAP;
    m->keys = (uint8_t *)malloc((size_t)m->cap * m->klen);
    m->vals = (void **)calloc(m->cap, sizeof *m->vals);
    if (!m->keys || !m->vals)
        abort();
    uint32_t mask = m->cap - 1;
    for (uint32_t i = 0; i < old_cap; i++) {
        if (!old_vals[i])
            continue;
        const uint8_t *key = old_keys + (size_t)i * m->klen;
        uint32_t j = nvn_hm_home(m, key);
        while (m->vals[j])
            j = (j + 1) & mask;
        nvn_hm_key_set(m, j, key);
        m->vals[j] = old_vals[i];
    }
    free(old_keys);
    free(old_vals);
}

// Stores a non-null value under the key; the result is the value it replaced, or null for a new
// key. The key bytes are copied.
static inline void *nvn_hm_put(nvn_hmap *m, const void *key, void *value)
{
    assert(value && "a null value would read as an empty slot");
    nvn_hm_grow(m);
    uint32_t i = nvn_hm_find(m, key);
    void *old = m->vals[i];
    if (!old) {
        nvn_hm_key_set(m, i, key);
        m->n++;
    }
    m->vals[i] = value;
    return old;
}

// Removes the key and answers its value (null when absent). Later entries of the probe run move
// back into the hole, so no tombstones are needed.
static inline void *nvn_hm_del(nvn_hmap *m, const void *key)
{
    if (!m->n)
        return NULL;
    uint32_t mask = m->cap - 1;
    uint32_t a = nvn_hm_find(m, key);
    void *old = m->vals[a];
    if (!old)
        return NULL;
    m->vals[a] = NULL;
    for (uint32_t e = (a + 1) & mask; m->vals[e]; e = (e + 1) & mask) {
        uint32_t g = nvn_hm_home(m, nvn_hm_key_at(m, e));
        // The entry at e may fill the hole unless its home lies cyclically in (a, e].
        int home_between = a <= e ? (g > a && g <= e) : (g > a || g <= e);
        if (home_between)
            continue;
        nvn_hm_key_set(m, a, nvn_hm_key_at(m, e));
        m->vals[a] = m->vals[e];
        m->vals[e] = NULL;
        a = e;
    }
    m->n--;
    return old;
}

// Releases every value and empties the map; the slot arrays are kept for reuse.
static inline void nvn_hm_clear(nvn_hmap *m, void (*release)(void *))
{
    for (uint32_t i = 0; i < m->cap; i++) {
        if (m->vals[i])
            release(m->vals[i]);
        m->vals[i] = NULL;
    }
    m->n = 0;
}
