// The shared hash map: hashing, growth, replacement, backward-shift deletion and clearing.
#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn_hmap.h"

// Values are never null; any distinct non-null pointers will do.
static void *val(uintptr_t i)
{
    return (void *)(i * 16 + 16);
}

// Maps live as long as the program in the runtime; tests free their arrays themselves.
static void free_storage(nvn_hmap *m)
{
    free(m->keys);
    free(m->vals);
}

static uint32_t home_slot(const void *key, uint32_t klen, uint32_t cap)
{
    return (uint32_t)nvn_hm_hash(key, klen) & (cap - 1);
}

// Every occupied slot is reachable from its home slot without passing an empty one.
static void expect_probe_runs_unbroken(const nvn_hmap *m)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < m->cap; i++) {
        if (!m->vals[i])
            continue;
        count++;
        uint32_t home = home_slot(m->keys + (size_t)i * m->klen, m->klen, m->cap);
        for (uint32_t s = home; s != i; s = (s + 1) & (m->cap - 1))
            ASSERT_NE(m->vals[s], nullptr) << "slot " << i << " is cut off from its home";
    }
    EXPECT_EQ(count, m->n);
}

// 8-byte keys whose home slot in a 64-slot table is the given one.
static std::vector<uint64_t> keys_at_home(uint32_t home, size_t count)
{
    std::vector<uint64_t> keys;
    for (uint64_t k = 1; keys.size() < count; k++) {
        if (home_slot(&k, 8, 64) == home)
            keys.push_back(k);
    }
    return keys;
}

TEST(NvnHmapHash, MatchesIndependentlyComputedValues)
{
    struct Case {
        size_t len;
        uint64_t hash;
    };
    // Key bytes (i * 7 + 1) & 0xFF; values computed by a separate implementation of the hash.
    const Case cases[] = {
        {0, 0x877e2011d918dd23ull},  {3, 0x0712b4862dfc6fbfull},  {8, 0xa424cc58de8a178aull},
        {40, 0x5c65167304edfafeull}, {44, 0xa602589a1a45066dull}, {64, 0x37a11648832f08abull},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> key(c.len);
        for (size_t i = 0; i < c.len; i++)
            key[i] = (uint8_t)(i * 7 + 1);
        EXPECT_EQ(nvn_hm_hash(key.data(), c.len), c.hash) << c.len << "-byte key";
    }
}

TEST(NvnHmapHash, EveryByteOfATailCounts)
{
    uint8_t a[44] = {}, b[44] = {};
    b[43] = 1;
    EXPECT_NE(nvn_hm_hash(a, 44), nvn_hm_hash(b, 44));
    EXPECT_NE(nvn_hm_hash(a, 43), nvn_hm_hash(a, 44)) << "the length is part of the hash";
}

TEST(NvnHmap, InitialisedMapAnswersWithoutStorage)
{
    nvn_hmap m;
    memset(&m, 0xCD, sizeof m);
    nvn_hm_init(&m, 8);
    EXPECT_EQ(m.keys, nullptr);
    EXPECT_EQ(m.vals, nullptr);
    EXPECT_EQ(m.cap, 0u);
    EXPECT_EQ(m.n, 0u);
    uint64_t k = 5;
    EXPECT_EQ(nvn_hm_get(&m, &k), nullptr);
    EXPECT_EQ(nvn_hm_del(&m, &k), nullptr);
    EXPECT_EQ(m.cap, 0u);
}

TEST(NvnHmap, PutReplacesAndReturnsTheOldValue)
{
    nvn_hmap m;
    nvn_hm_init(&m, 8);
    uint64_t k = 42;
    EXPECT_EQ(nvn_hm_put(&m, &k, val(1)), nullptr);
    EXPECT_EQ(m.n, 1u);
    EXPECT_EQ(nvn_hm_put(&m, &k, val(2)), val(1));
    EXPECT_EQ(m.n, 1u);
    EXPECT_EQ(nvn_hm_get(&m, &k), val(2));
    EXPECT_EQ(nvn_hm_del(&m, &k), val(2));
    EXPECT_EQ(nvn_hm_get(&m, &k), nullptr);
    EXPECT_EQ(nvn_hm_del(&m, &k), nullptr);
    EXPECT_EQ(m.n, 0u);
    free_storage(&m);
}

TEST(NvnHmap, GrowsBeforeTheFortyNinthEntry)
{
    nvn_hmap m;
    nvn_hm_init(&m, 8);
    uint64_t k = 0;
    nvn_hm_put(&m, &k, val(0));
    EXPECT_EQ(m.cap, 64u) << "the first put allocates 64 slots";
    for (k = 1; k < 48; k++)
        nvn_hm_put(&m, &k, val(k));
    EXPECT_EQ(m.cap, 64u) << "48 entries fit in 64 slots";
    EXPECT_EQ(m.n, 48u);
    // Even a replacement grows first when 48 are present.
    k = 7;
    EXPECT_EQ(nvn_hm_put(&m, &k, val(100)), val(7));
    EXPECT_EQ(m.cap, 128u);
    EXPECT_EQ(m.n, 48u);
    for (k = 0; k < 48; k++)
        EXPECT_EQ(nvn_hm_get(&m, &k), k == 7 ? val(100) : val(k)) << k;
    expect_probe_runs_unbroken(&m);
    free_storage(&m);
}

TEST(NvnHmap, FortyNinthNewKeyDoublesTheTable)
{
    nvn_hmap m;
    nvn_hm_init(&m, 8);
    for (uint64_t k = 0; k < 49; k++) {
        nvn_hm_put(&m, &k, val(k));
        EXPECT_EQ(m.cap, k < 48 ? 64u : 128u) << k;
    }
    for (uint64_t k = 49; k < 5000; k++)
        nvn_hm_put(&m, &k, val(k));
    EXPECT_EQ(m.cap, 8192u) << "4999 entries need more than 3/4 of 4096 slots";
    for (uint64_t k = 0; k < 5000; k++)
        ASSERT_EQ(nvn_hm_get(&m, &k), val(k)) << k;
    expect_probe_runs_unbroken(&m);
    free_storage(&m);
}

TEST(NvnHmap, KeysAreCopiedAndComparedOverEveryByte)
{
    nvn_hmap m;
    nvn_hm_init(&m, 44);
    uint8_t a[44], b[44];
    memset(a, 0x11, sizeof a);
    memcpy(b, a, sizeof b);
    b[43] = 0x12;
    nvn_hm_put(&m, a, val(1));
    nvn_hm_put(&m, b, val(2));
    EXPECT_EQ(m.n, 2u);
    uint8_t probe[44];
    memcpy(probe, a, sizeof probe);
    memset(a, 0, sizeof a); // the map keeps its own copy of the key
    EXPECT_EQ(nvn_hm_get(&m, probe), val(1));
    EXPECT_EQ(nvn_hm_get(&m, b), val(2));
    EXPECT_EQ(nvn_hm_get(&m, a), nullptr);
    free_storage(&m);
}

// Keys that differ in a single byte, wherever it lies, and share their home slot (so that one
// probes past the other) are told apart at every key length: 8-byte keys are compared as one
// word, longer and shorter ones byte for byte. Callers' keys need no alignment.
TEST(NvnHmap, KeysDifferingInOneByteAreToldApartAtEveryLength)
{
    for (uint32_t klen : {3u, 8u, 44u, 64u}) {
        for (uint32_t at = 0; at < klen; at++) {
            std::vector<uint8_t> buf(2 * klen + 1, 0x5A);
            uint8_t *a = buf.data() + 1, *b = a + klen; // off any word boundary
            for (uint32_t v = 1;; v++) {
                ASSERT_LT(v, 1u << 16) << "no pair of keys shares a home";
                a[at] = (uint8_t)v;
                b[at] = (uint8_t)(v >> 8);
                if (a[at] != b[at] && home_slot(a, klen, 64) == home_slot(b, klen, 64))
                    break;
            }
            nvn_hmap m;
            nvn_hm_init(&m, klen);
            nvn_hm_put(&m, a, val(1));
            EXPECT_EQ(nvn_hm_get(&m, b), nullptr) << klen << "-byte keys, byte " << at;
            EXPECT_EQ(nvn_hm_put(&m, b, val(2)), nullptr) << klen << "-byte keys, byte " << at;
            EXPECT_EQ(nvn_hm_get(&m, a), val(1)) << klen << "-byte keys, byte " << at;
            EXPECT_EQ(nvn_hm_get(&m, b), val(2)) << klen << "-byte keys, byte " << at;
            EXPECT_EQ(nvn_hm_del(&m, a), val(1)) << klen << "-byte keys, byte " << at;
            EXPECT_EQ(nvn_hm_get(&m, b), val(2)) << klen << "-byte keys, byte " << at;
            free_storage(&m);
        }
    }
}

TEST(NvnHmap, DeleteInsideARunThatWrapsKeepsEveryKeyFindable)
{
    // Three keys at home 62, three at home 63: the run fills 62, 63, 0, 1, 2, 3.
    std::vector<uint64_t> at62 = keys_at_home(62, 3), at63 = keys_at_home(63, 3);
    std::vector<uint64_t> order = {at62[0], at63[0], at62[1], at63[1], at62[2], at63[2]};
    for (size_t victim = 0; victim < order.size(); victim++) {
        nvn_hmap m;
        nvn_hm_init(&m, 8);
        for (size_t i = 0; i < order.size(); i++)
            nvn_hm_put(&m, &order[i], val(i));
        ASSERT_EQ(m.cap, 64u);
        for (uint32_t s : {62u, 63u, 0u, 1u, 2u, 3u})
            ASSERT_NE(m.vals[s], nullptr) << "the run wraps through slot " << s;
        EXPECT_EQ(nvn_hm_del(&m, &order[victim]), val(victim));
        EXPECT_EQ(m.vals[3], nullptr)
            << "the last entry of the run moved back (victim " << victim << ")";
        for (size_t i = 0; i < order.size(); i++)
            EXPECT_EQ(nvn_hm_get(&m, &order[i]), i == victim ? nullptr : val(i));
        expect_probe_runs_unbroken(&m);
        free_storage(&m);
    }
}

TEST(NvnHmap, EntriesAtTheirHomeStayWhenAHoleOpensBeforeThem)
{
    // Slots 10, 11: two keys at home 10; slot 12: a key at home 12. Deleting the first moves the
    // second into slot 10 and leaves the third at its home.
    std::vector<uint64_t> at10 = keys_at_home(10, 2), at12 = keys_at_home(12, 1);
    nvn_hmap m;
    nvn_hm_init(&m, 8);
    nvn_hm_put(&m, &at10[0], val(1));
    nvn_hm_put(&m, &at10[1], val(2));
    nvn_hm_put(&m, &at12[0], val(3));
    ASSERT_EQ(m.vals[11], val(2));
    nvn_hm_del(&m, &at10[0]);
    EXPECT_EQ(m.vals[10], val(2));
    EXPECT_EQ(m.vals[11], nullptr);
    EXPECT_EQ(m.vals[12], val(3));
    free_storage(&m);
}

// Random puts, gets and deletes over the keys 0 .. space - 1 (8-byte keys written into the
// first bytes, and into the last byte of longer keys), or over the given 8-byte keys.
static void compare_with_unordered_map(uint32_t klen, uint64_t space,
                                       const std::vector<uint64_t> &pool, int *wrapped_deletes)
{
    std::mt19937_64 rng(klen * 1000 + space);
    nvn_hmap m;
    nvn_hm_init(&m, klen);
    std::unordered_map<std::string, void *> ref;
    for (int step = 0; step < 60000; step++) {
        std::string key(klen, '\0');
        uint64_t k = pool.empty() ? rng() % space : pool[rng() % pool.size()];
        memcpy(key.data(), &k, klen < 8 ? klen : 8);
        if (klen > 8)
            key[klen - 1] = (char)(k * 13);
        auto it = ref.find(key);
        void *old = it == ref.end() ? nullptr : it->second;
        switch (rng() % 3) {
        case 0: {
            void *v = val((uintptr_t)step);
            ASSERT_EQ(nvn_hm_put(&m, key.data(), v), old) << "put at step " << step;
            ref[key] = v;
            break;
        }
        case 1:
            if (m.cap && m.vals[m.cap - 1] && m.vals[0])
                (*wrapped_deletes)++;
            ASSERT_EQ(nvn_hm_del(&m, key.data()), old) << "del at step " << step;
            ref.erase(key);
            break;
        default:
            ASSERT_EQ(nvn_hm_get(&m, key.data()), old) << "get at step " << step;
            break;
        }
        ASSERT_EQ(m.n, ref.size());
        if (step % 1000 == 0)
            expect_probe_runs_unbroken(&m);
    }
    for (const auto &[key, v] : ref)
        EXPECT_EQ(nvn_hm_get(&m, key.data()), v);
    expect_probe_runs_unbroken(&m);
    free_storage(&m);
}

TEST(NvnHmap, AgreesWithUnorderedMapUnderRandomOperations)
{
    int wrapped = 0;
    compare_with_unordered_map(8, 300, {}, &wrapped);
    compare_with_unordered_map(44, 300, {}, &wrapped);
    compare_with_unordered_map(3, 1000, {}, &wrapped);
    compare_with_unordered_map(64, 5000, {}, &wrapped);
}

TEST(NvnHmap, AgreesWithUnorderedMapWhenRunsWrapAround)
{
    // 40 keys whose homes in 64 slots are the last four: the table stays at 64 slots, and its
    // runs cross from slot 63 to slot 0 all the time.
    std::vector<uint64_t> pool;
    for (uint32_t home = 60; home < 64; home++) {
        std::vector<uint64_t> keys = keys_at_home(home, 10);
        pool.insert(pool.end(), keys.begin(), keys.end());
    }
    int wrapped = 0;
    compare_with_unordered_map(8, 0, pool, &wrapped);
    EXPECT_GT(wrapped, 1000);
}

static std::vector<void *> g_released;

TEST(NvnHmap, ClearReleasesEachValueOnceAndKeepsTheArrays)
{
    nvn_hmap m;
    nvn_hm_init(&m, 8);
    for (uint64_t k = 0; k < 100; k++)
        nvn_hm_put(&m, &k, val(k));
    uint32_t cap = m.cap;
    uint8_t *keys = m.keys;
    g_released.clear();
    nvn_hm_clear(&m, [](void *v) { g_released.push_back(v); });
    ASSERT_EQ(g_released.size(), 100u);
    std::sort(g_released.begin(), g_released.end());
    for (uint64_t k = 0; k < 100; k++)
        EXPECT_EQ(g_released[k], val(k));
    EXPECT_EQ(m.n, 0u);
    EXPECT_EQ(m.cap, cap);
    uint64_t k = 3;
    EXPECT_EQ(nvn_hm_get(&m, &k), nullptr);
    EXPECT_EQ(nvn_hm_put(&m, &k, val(9)), nullptr);
    EXPECT_EQ(m.keys, keys) << "later puts reuse the arrays";
    EXPECT_EQ(nvn_hm_get(&m, &k), val(9));
    free_storage(&m);
}
