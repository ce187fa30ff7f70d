// The texture registry on lavapipe with the validation layer on: entries are found by the
// texture's contents, released entries wait to be revived, slots bind what their registration
// names and tell the draw code when that changes, images in the GPU window are bound to their
// pool's memory only where they fit in their own storage, and a pool that goes takes its
// entries along.
#include <gtest/gtest.h>

#include "runtime/trace.h"
#include "runtime/vk_texture_internal.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"
#include "tests/support/vulkan_device.h"

namespace
{

// Base address of the physical pool in the window test, which places its textures at this address
// and 1 MiB and 2 MiB past it.
const uint64_t WINDOW = 0x8000000000ull;

// One static pool serves the textures in CPU memory, because each tex_t is handed a pointer to it
// that has to outlive this call. Its base and size are zero: the textures get their addresses from
// guest_heap, not from the pool.
const pool_t *cpu_pool()
{
    static pool_t p = pool_at(0, 0, NVN_POOL_CPU_UNCACHED);
    return &p;
}

// Counts the images the registry holds, with released ones that still wait to be revived included:
// after 2048 releases and nothing live it reads 2048. Tests use it to tell a new entry from one
// that was found.
uint64_t images_now()
{
    uint64_t n = 0;
    vk_texture_stats(&n, nullptr, nullptr);
    return n;
}

} // namespace

TEST(VkTextureThreads, EntriesAreFoundByContentsNotByRecord)
{
    ChildResult r = run_on_device({}, [] {
        // A failed ASSERT returns from this lambda only, so the rest of the child's steps,
        // teardown included, are then skipped.
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(MiB);
        tex_t t = tex_at(base, tex_desc(37, 32, 32), cpu_pool());
        // A heap copy of the record, as an asynchronous present hands over, with a serial of
        // its own: the same texture.
        tex_t *copy = new tex_t(t);
        // The serial is made to differ so that a lookup which used it, or the record's address,
        // would make a second image and fail the two checks below.
        copy->serial = t.serial + 1000;
        const VkTexImage *a = vk_texture_get(&t);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(vk_texture_get(copy), a);
        // The copy goes while its entry stays in use, so the lookups after this show that the
        // entry does not need the record it was last found through.
        delete copy;
        EXPECT_EQ(images_now(), 1u);

        // The mode is the only field that differs. It selects what a view samples, so both records
        // have to share one image; the count of 2 further down would be 3 otherwise.
        tex_t stencil_mode = t;
        stencil_mode.d.dsmode = NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL;
        EXPECT_EQ(vk_texture_get(&stencil_mode), a) << "the depth-stencil mode makes no image";
        tex_t swizzled = t;
        swizzled.d.swizzle_r = NVN_TEXTURE_SWIZZLE_B;
        swizzled.d.swizzle_b = NVN_TEXTURE_SWIZZLE_R;
        const VkTexImage *b = vk_texture_get(&swizzled);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b, a) << "another swizzle is another image";
        EXPECT_EQ(b->swz[0], NVN_TEXTURE_SWIZZLE_B);
        EXPECT_EQ(a->swz[0], NVN_TEXTURE_SWIZZLE_R) << "no swizzle reads as identity";
        EXPECT_EQ(images_now(), 2u);
        EXPECT_EQ(vk_texture_get(nullptr), nullptr);
        tex_t none = t;
        // Everything else in the record is still valid, so the zero address alone has to be what
        // turns the lookup down.
        none.mem = 0;
        EXPECT_EQ(vk_texture_get(&none), nullptr) << "no storage, no image";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// The registry answers the same few records again and again without hashing their key; an entry
// that went meanwhile is never answered again, and a changed record finds its own entry.
TEST(VkTextureThreads, ARecordLookedUpAgainFindsItsEntryUntilTheEntryGoes)
{
    // Six textures are looked up in rotation, then near-identical records are tried against them,
    // and last one entry is removed. A shortcut that compares too little of a record, or outlives
    // its entry, gives a wrong pointer or a wrong count here.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(MiB);
        tex_t t[6];
        const VkTexImage *img[6];
        for (int i = 0; i < 6; i++) {
            // The textures lie 4096 bytes apart, and 16 x 16 texels of 4 bytes take 1024, so a
            // range of 4096 bytes from the base touches the first one alone.
            t[i] = tex_at(base + 4096 * (uint64_t)i, tex_desc(37, 16, 16), cpu_pool());
            img[i] = vk_texture_get(&t[i]);
            ASSERT_NE(img[i], nullptr);
        }
        for (int round = 0; round < 3; round++)
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(vk_texture_get(&t[i]), img[i]) << "texture " << i;
        EXPECT_EQ(images_now(), 6u);

        tex_t wider = t[5];
        wider.d.width = 32;
        // The record carries its layout beside the description, so a width changed by hand needs
        // the layout computed again; otherwise L would still describe 16 texels a row.
        nvn_tex_layout(&wider.d, &wider.L);
        const VkTexImage *w = vk_texture_get(&wider);
        ASSERT_NE(w, nullptr);
        EXPECT_NE(w, img[5]) << "another description at the same address";
        // Records equal in their first words but not in a later one of the description.
        tex_t swizzled = t[4];
        swizzled.d.swizzle_r = 4;
        const VkTexImage *s = vk_texture_get(&swizzled);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s, img[4]) << "another swizzle is another entry";
        tex_t other_mode = t[3];
        other_mode.d.dsmode = 1;
        // A foreign serial as well as another mode: neither may lead away from the entry of t[3].
        other_mode.serial = t[3].serial + 1000;
        EXPECT_EQ(vk_texture_get(&other_mode), img[3]) << "the depth-stencil mode is no part of it";
        EXPECT_EQ(vk_texture_get(&t[3]), img[3]);
        EXPECT_EQ(vk_texture_get(&swizzled), s);
        // Six from the loop, one for the wider record and one for the swizzled record; the record
        // with the other mode added none.
        EXPECT_EQ(images_now(), 8u);

        // Looked up right before its range goes, so that the registry has answered this very
        // record most recently when the entry disappears.
        EXPECT_EQ(vk_texture_get(&t[0]), img[0]);
        // The range ends where t[1] begins, so one entry goes and the count falls from 8 to 7. The
        // lookup of t[1] at the end shows that its neighbour was left alone.
        vk_texture_range_gone(base, 4096, VK_NULL_HANDLE);
        EXPECT_EQ(images_now(), 7u) << "the first texture's entry went";
        const VkTexImage *again = vk_texture_get(&t[0]);
        ASSERT_NE(again, nullptr);
        // The count is checked rather than the pointer, since a new entry may be given the memory
        // of the old one and then compare equal to img[0].
        EXPECT_EQ(images_now(), 8u) << "a new entry, not the one that went";
        EXPECT_EQ(vk_texture_get(&t[1]), img[1]);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureThreads, AReleasedTextureMadeAgainFindsItsImageUntil2048NewerReleases)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(4 * MiB);
        tex_t first = tex_at(base, tex_desc(37, 8, 8), cpu_pool());
        const VkTexImage *img = vk_texture_get(&first);
        ASSERT_NE(img, nullptr);
        // The handle is kept as well as the entry's pointer, to show that reviving brings back the
        // same Vulkan image and not a new one behind the same entry.
        VkImage image = img->image;
        vk_texture_release(&first);
        vk_texture_release(&first); // a second release changes nothing
        EXPECT_EQ(vk_texture_get(&first), img) << "revived";
        EXPECT_EQ(img->image, image);
        VkTexCensus c;
        vk_texture_census(&c);
        // A revived entry moves back from released to live; it is not counted in both, and the
        // double release left nothing behind.
        EXPECT_EQ(c.live, 1u);
        EXPECT_EQ(c.released, 0u);

        vk_texture_release(&first);
        // Starts at 1 because the first texture sits at the base itself. The last one is at 2048 *
        // 512 bytes, 1 MiB in, well inside the 4 MiB heap.
        for (uint64_t i = 1; i <= 2048; i++) {
            tex_t t = tex_at(base + 512 * i, tex_desc(1, 1, 1), cpu_pool());
            ASSERT_NE(vk_texture_get(&t), nullptr);
            vk_texture_release(&t);
            // At this point the first texture and 2047 newer ones are released, exactly 2048. The
            // next round releases one more, and the oldest has to make room.
            if (i == 2047) {
                vk_texture_census(&c);
                EXPECT_EQ(c.released, 2048u) << "the first still waits";
                EXPECT_EQ(c.own_released, 2048u);
                EXPECT_GT(c.bytes_released, 0u);
            }
        }
        vk_texture_census(&c);
        EXPECT_EQ(c.released, 2048u) << "the oldest went";
        EXPECT_EQ(c.live, 0u);
        EXPECT_EQ(images_now(), 2048u);
        const VkTexImage *again = vk_texture_get(&first);
        ASSERT_NE(again, nullptr);
        // 2048 released entries plus the new live one. Had the first still been waiting, it would
        // have been revived and the count would have stayed at 2048.
        EXPECT_EQ(images_now(), 2049u) << "a new entry: the released one was destroyed";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureThreads, SlotsBindTheirTextureAndTokensTellWhenThatChanged)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(16 * MiB);
        EXPECT_EQ(vk_texture_slot_token(5), 0u) << "before the first registration";
        EXPECT_EQ(vk_texture_slot_component(0x100000), 0);
        tex_t t = tex_at(base, tex_desc(39, 16, 16), cpu_pool()); // RGBA8UI
        uint32_t g0 = vk_texture_slots_gen();
        // 0xFFFFF is the highest slot. The queries accept 0x100000, one past it, and answer 0,
        // whereas registering there ends the process, as a later test shows.
        vk_texture_register(0xFFFFF, &t, nullptr);
        EXPECT_NE(vk_texture_slots_gen(), g0);
        EXPECT_EQ(vk_texture_slot_component(0xFFFFF), GFX_TEX_UINT);
        EXPECT_EQ(vk_texture_slot_token(0xFFFFE), 0u) << "never registered";
        EXPECT_EQ(vk_texture_slot_token(0x100000), 0u);
        uint64_t tok = vk_texture_slot_token(0xFFFFF);
        EXPECT_NE(tok, 0u);

        view_t v;
        // Preset to a value that is neither 0 nor 1, so the check for 0 below proves that the
        // lookup writes it even when no view is needed.
        int has_view = 7;
        const VkTexImage *img = vk_texture_by_id(0xFFFFF, &v, &has_view);
        ASSERT_NE(img, nullptr);
        // Registering makes no image; the first lookup by id does, and that moves the token. Code
        // that remembers a token with a binding therefore has to read it after the lookup, as the
        // next line does.
        EXPECT_NE(vk_texture_slot_token(0xFFFFF), tok) << "the lookup made the entry";
        tok = vk_texture_slot_token(0xFFFFF);
        EXPECT_EQ(vk_texture_by_id(0xFFFFF, &v, &has_view), img);
        EXPECT_EQ(img, vk_texture_get(&t));
        EXPECT_EQ(has_view, 0);
        EXPECT_EQ(vk_texture_by_id(3, &v, &has_view), nullptr) << "an unused slot";
        // Neither the repeated lookup, the lookup by record nor the one of an unused slot moves
        // the token, so an unchanged token lets a caller keep its binding.
        EXPECT_EQ(vk_texture_slot_token(0xFFFFF), tok) << "a lookup changes nothing";
        uint8_t swz[4];
        EXPECT_EQ(vk_texture_slot_swz(3, swz), 0);
        EXPECT_EQ(vk_texture_slot_swz(0xFFFFF, swz), 1);

        // The same record in the same slot still gives a new token: registration is not compared
        // with what the slot held before.
        vk_texture_register(0xFFFFF, &t, nullptr);
        uint64_t again = vk_texture_slot_token(0xFFFFF);
        EXPECT_NE(again, tok) << "registered again";
        // An entry created at another address with the same generation index.
        uint64_t other = base + 512;
        // Steps through the heap in units of 512 bytes until an address falls on the generation
        // index of the base. The assertion after the loop checks that the address found still lies
        // in the 16 MiB heap.
        while (agen_idx(other) != agen_idx(base))
            other += 512;
        ASSERT_LT(other, base + 16 * MiB);
        tex_t o = tex_at(other, tex_desc(1, 4, 4), cpu_pool());
        ASSERT_NE(vk_texture_get(&o), nullptr);
        // Addresses that share an index share its generation, so a token can change though the
        // slot's own texture did not. A changed token means that the slot has to be looked up
        // again, not that its binding is a different one.
        EXPECT_NE(vk_texture_slot_token(0xFFFFF), again) << "a creation that hashes alike";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureThreads, ASlotWhoseImageWasReleasedBindsTheLiveOneThroughItsOwnSwizzle)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(MiB);
        tex_t plain = tex_at(base, tex_desc(37, 16, 16), cpu_pool());
        // Same storage and shape as the plain texture, with the channels in reverse order, so the
        // plain texture's image can stand in once a view reorders them.
        tex_t swapped = plain;
        swapped.d.swizzle_r = NVN_TEXTURE_SWIZZLE_A;
        swapped.d.swizzle_g = NVN_TEXTURE_SWIZZLE_B;
        swapped.d.swizzle_b = NVN_TEXTURE_SWIZZLE_G;
        swapped.d.swizzle_a = NVN_TEXTURE_SWIZZLE_R;
        const VkTexImage *live = vk_texture_get(&plain);
        ASSERT_NE(vk_texture_get(&swapped), nullptr);
        // Released before it is registered: the slot then names a texture whose own image is only
        // waiting, while the plain one over the same storage is live.
        vk_texture_release(&swapped);
        vk_texture_register(1, &swapped, nullptr);
        view_t v;
        int has_view = 0;
        EXPECT_EQ(vk_texture_by_id(1, &v, &has_view), live);
        // The live image has the plain order, so the caller has to apply the view returned here or
        // it samples the channels unreversed.
        ASSERT_EQ(has_view, 1);
        EXPECT_EQ(v.set_swizzle, 1);
        EXPECT_EQ(v.swz[0], NVN_TEXTURE_SWIZZLE_A);
        EXPECT_EQ(v.swz[3], NVN_TEXTURE_SWIZZLE_R);
        view_t registered;
        EXPECT_EQ(vk_texture_by_id(1, &registered, nullptr), live);
        // With a null has_view the call gives the view as it was registered, here none, and leaves
        // out the swizzle that the image needs. A caller that binds the image has to ask for both.
        EXPECT_EQ(registered.set_swizzle, 0) << "the registered view, asked for alone";

        // A depth-stencil texture described to sample stencil binds through a stencil view,
        // and its slot holds unsigned integers.
        tex_t ds = tex_at(base + 64 * KiB, tex_desc(53, 16, 16), cpu_pool());
        ds.d.dsmode = NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL;
        vk_texture_register(2, &ds, nullptr);
        EXPECT_EQ(vk_texture_slot_component(2), GFX_TEX_UINT);
        const VkTexImage *d = vk_texture_by_id(2, &v, &has_view);
        ASSERT_NE(d, nullptr);
        // The image keeps both aspects; the choice of stencil is made in the view alone, which is
        // why the mode needs no image of its own.
        EXPECT_EQ(d->aspect,
                  (VkImageAspectFlags)(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
        EXPECT_EQ(d->mirrored, 0) << "depth formats are never uploaded from storage";
        EXPECT_EQ(has_view, 1);
        EXPECT_EQ(v.set_dsmode, 1);
        EXPECT_EQ(v.dsmode, NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTexture, ASlotIdAbove0xFFFFFEndsTheProcess)
{
    // There is no vk_init here: the slot number is checked before anything that needs a device,
    // and the process ends with status 70. The message prints 0x100000 in decimal, 1048576.
    ChildResult r = run_on_device({}, [] {
        tex_t t = tex_at(0x1000, tex_desc(37, 4, 4), nullptr);
        vk_texture_register(0x100000, &t, nullptr);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_TRUE(has(r.err, "vk: texture slot 1048576 out of range")) << r.err;
}

TEST(VkTextureThreads, ImagesInTheGpuWindowUseTheirPoolOnlyWhereTheyFitTheirStorage)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t phys = pool_at(WINDOW, 4 * MiB, NVN_POOL_CPU_NO_ACCESS | NVN_POOL_PHYSICAL);
        ASSERT_EQ(vk_pool_init(&phys), 1);
        tex_t fits = tex_at(WINDOW, tex_desc(37, 128, 128), &phys);
        const VkTexImage *a = vk_texture_get(&fits);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->bound, 1) << "RGBA8 needs no more than its storage";
        EXPECT_EQ(a->mirrored, 0);
        // RGB8 is held as RGBA8: the image needs a third more than the storage, which would
        // reach into whatever the pool keeps behind it.
        tex_t wide = tex_at(WINDOW + MiB, tex_desc(25, 128, 128), &phys);
        VkMemoryRequirements req;
        const VkTexImage *b = vk_texture_get(&wide);
        ASSERT_NE(b, nullptr);
        // Asks the driver what the image really needs, to compare with the storage size from the
        // layout. For 128 x 128 texels, three bytes each make 49152 and four make 65536.
        vkGetImageMemoryRequirements(vk_ctx()->device, b->image, &req);
        EXPECT_GT(req.size, wide.L.size);
        EXPECT_EQ(b->bound, 0);
        // D24S8 is held as D32S8, larger too.
        tex_t ds = tex_at(WINDOW + 2 * MiB, tex_desc(53, 128, 128), &phys);
        const VkTexImage *c = vk_texture_get(&ds);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->bound, 0);
        EXPECT_EQ(images_now(), 3u);

        // An entry elsewhere stays when the pool goes; the pool's entries go with it.
        uint64_t base = guest_heap(MiB);
        tex_t outside = tex_at(base, tex_desc(37, 8, 8), cpu_pool());
        ASSERT_NE(vk_texture_get(&outside), nullptr);
        // One of the pool's three entries is released first, so the count of 1 after the pool is
        // gone shows that waiting entries go with it as well as live ones.
        vk_texture_release(&wide);
        vk_pool_fini(&phys);
        EXPECT_EQ(images_now(), 1u);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    // Two lines, one each for the RGB8 and the D24S8 texture; the RGBA8 one was bound to the pool
    // and logs none.
    EXPECT_EQ(count_of(r.err, "cannot alias its pool memory; own memory instead"), 2u) << r.err;
}

TEST(VkTextureThreads, EpochsAdvanceAndUnusableFormatsMakeNoImage)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(MiB);
        uint32_t e = vk_texture_epoch();
        vk_texture_new_submit();
        EXPECT_EQ(vk_texture_epoch(), e + 1);
        // The three records can share one address because none of them gets an image. Format 200
        // is the 0xc8 in the log line checked below.
        tex_t unknown = tex_at(base, tex_desc(200, 8, 8), cpu_pool());
        EXPECT_EQ(vk_texture_get(&unknown), nullptr);
        tex_t huge = tex_at(base, tex_desc(37, 20000, 8), cpu_pool());
        EXPECT_EQ(vk_texture_get(&huge), nullptr) << "beyond the console's limits";
        tex_t buffer = tex_at(base, tex_desc(37, 64, 1, 1, NVN_TEXTURE_TARGET_BUFFER), cpu_pool());
        EXPECT_EQ(vk_texture_get(&buffer), nullptr);
        EXPECT_EQ(images_now(), 0u);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "texture format 0xc8 has no Vulkan format")) << r.err;
    EXPECT_TRUE(has(r.err, "no storage layout; left out")) << r.err;
}

TEST(VkTextureThreads, AGpuWrittenTextureIsNoLongerUploadedFromStorage)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(MiB);
        tex_t t = tex_at(base, tex_desc(37, 16, 16), cpu_pool());
        // A null record is accepted and has no effect; the upload count of 1 further down belongs
        // to the texture alone.
        vk_texture_gpu_written(nullptr);
        // No lookup comes before this, so marking the texture as written has to work on one that
        // has no image yet.
        vk_texture_gpu_written(&t);
        const VkTexImage *img = vk_texture_get(&t);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->gpu_owned, 1);
        EXPECT_EQ(img->mirrored, 1);
        uint64_t uploads, reuploads;
        vk_texture_stats(nullptr, &uploads, &reuploads);
        EXPECT_EQ(uploads, 1u) << "brought up to date before the GPU's write";
        // 1024 bytes are all 16 x 16 texels of 4 bytes. Announcing the write with vk_guest_written
        // is what would make the image of a texture not owned by the GPU stale.
        memset((void *)(uintptr_t)base, 0x5A, 1024);
        vk_guest_written(base, 1024);
        vk_texture_get(&t);
        vk_texture_register(0, &t, nullptr);
        // A new epoch begins before the lookup by slot, so both ways to the image, by record and
        // by slot, are tried after the storage changed.
        vk_texture_new_submit();
        EXPECT_EQ(vk_texture_by_id(0, nullptr, nullptr), img);
        vk_texture_stats(nullptr, &uploads, &reuploads);
        EXPECT_EQ(reuploads, 0u) << "the image, not the storage, holds the texels";
        EXPECT_EQ(vk_texture_last_write(&t), 0u) << "no recording was open";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureThreads, ThePerfTraceTellsTheCountersOncePer60Frames)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(MiB);
        tex_t t = tex_at(base, tex_desc(37, 16, 16), cpu_pool());
        ASSERT_NE(vk_texture_get(&t), nullptr);
        rt_trace |= RT_TRACE_PERF;
        // Frame 59 is still in the first period of 60 and prints nothing. Frame 125 reports as
        // 120, the last multiple of 60 reached, and the third call finds the same period and stays
        // silent.
        gfx_counters.frames = 59;
        vk_texture_new_submit();
        gfx_counters.frames = 125;
        vk_texture_new_submit();
        vk_texture_new_submit();
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    // Three different lines are looked for below, each naming frame 120, so a total of three means
    // that each was printed exactly once.
    EXPECT_EQ(count_of(r.err, "perf: frame "), 3u) << r.err;
    EXPECT_TRUE(has(r.err, "perf: frame 120: texture aliases: content copied 0, filled from "
                           "storage 0, left uninitialised 0, stale source 0 refused, 0 copied"));
    EXPECT_TRUE(has(r.err, "perf: frame 120: texture re-uploads 0 (0.0 MiB, 0.00 ms), after "
                           "WriteTexels 0 (0.0 MiB, 0.00 ms)"));
    EXPECT_TRUE(has(r.err, "perf: frame 120: binding storage checks "));
    EXPECT_TRUE(has(r.err, "vk: texture aliases: a new image takes the live image's content"));
}

TEST(VkTextureThreads, ImagesTakeTheirShapeFromTheDescription)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(8 * MiB);
        struct {
            nvn_texdesc d;
            VkImageType type;
            VkImageViewType view;
            uint32_t w, h, depth, levels, layers, samples;
        } cases[] = {
            {tex_desc(37, 64, 1, 1, NVN_TEXTURE_TARGET_1D), VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D,
             64, 1, 1, 1, 1, 1},
            {tex_desc(37, 64, 5, 1, NVN_TEXTURE_TARGET_1D_ARRAY), VK_IMAGE_TYPE_1D,
             VK_IMAGE_VIEW_TYPE_1D_ARRAY, 64, 1, 1, 1, 5, 1},
            // 12 levels asked of 64 x 16: the chain ends at 7.
            {tex_desc(37, 64, 16, 12), VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 64, 16, 1, 7, 1, 1},
            {tex_desc(37, 32, 32, 1, NVN_TEXTURE_TARGET_3D, 8), VK_IMAGE_TYPE_3D,
             VK_IMAGE_VIEW_TYPE_3D, 32, 32, 8, 1, 1, 1},
            {tex_desc(37, 32, 32, 2, NVN_TEXTURE_TARGET_CUBEMAP, 6), VK_IMAGE_TYPE_2D,
             VK_IMAGE_VIEW_TYPE_CUBE, 32, 32, 1, 2, 6, 1},
            {tex_desc(37, 32, 32, 1, NVN_TEXTURE_TARGET_CUBEMAP_ARRAY, 12), VK_IMAGE_TYPE_2D,
             VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 32, 32, 1, 1, 12, 1},
            {tex_desc(37, 16, 16, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 3), VK_IMAGE_TYPE_2D,
             VK_IMAGE_VIEW_TYPE_2D_ARRAY, 16, 16, 1, 1, 3, 1},
            {tex_desc(37, 16, 16, 3, NVN_TEXTURE_TARGET_2D_MULTISAMPLE), VK_IMAGE_TYPE_2D,
             VK_IMAGE_VIEW_TYPE_2D, 16, 16, 1, 1, 1, 4},
        };
        // The index has to follow the multisample row if rows are added before it. That row asks
        // for 3 levels and expects 1.
        cases[7].d.samples = 4; // multisampled: one level
        uint64_t at = base;
        for (auto &c : cases) {
            tex_t t = tex_at(at, c.d, cpu_pool());
            // Rounds each storage size up to 64 KiB so that no two cases overlap: 0x1400 bytes
            // move the address on by 0x10000.
            at += (t.L.size + 0xFFFF) & ~0xFFFFull;
            const VkTexImage *img = vk_texture_get(&t);
            ASSERT_NE(img, nullptr) << "target " << c.d.target;
            EXPECT_EQ(img->type, c.type) << "target " << c.d.target;
            EXPECT_EQ(img->view_type, c.view) << "target " << c.d.target;
            EXPECT_EQ(img->width, c.w);
            // For a 1D array the description's height is the number of layers: 64 x 5 becomes an
            // image of height 1 with 5 layers.
            EXPECT_EQ(img->height, c.h);
            EXPECT_EQ(img->depth, c.depth);
            // The chain is limited by the larger side: 64, 32, 16, 8, 4, 2, 1 are the 7 levels
            // that remain of the 12 asked for.
            EXPECT_EQ(img->levels, c.levels) << "target " << c.d.target;
            EXPECT_EQ(img->layers, c.layers) << "target " << c.d.target;
            EXPECT_EQ(img->samples, c.samples);
            // Only the single-sampled cases are kept in step with their storage; the multisampled
            // one is expected to have mirrored 0.
            EXPECT_EQ(img->mirrored, c.samples == 1);
        }
        // A block-compressed 2D texture is viewable as integer colour, a 3D one is not while
        // ZYQ_BLOCK_VIEWS_3D is off; an RGBA8 one is a feedback-loop attachment.
        tex_t bc = tex_at(at, tex_desc(NVN_FORMAT_RGBA_DXT5, 64, 64), cpu_pool());
        const VkTexImage *b = vk_texture_get(&bc);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->block_views, 1);
        EXPECT_NE(b->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0u);
        tex_t bc3d =
            tex_at(at + MiB, tex_desc(NVN_FORMAT_RGBA_DXT5, 16, 16, 1, NVN_TEXTURE_TARGET_3D, 4),
                   cpu_pool());
        const VkTexImage *b3 = vk_texture_get(&bc3d);
        ASSERT_NE(b3, nullptr);
        EXPECT_EQ(b3->block_views, 0);
        tex_t rgba = tex_at(at + 2 * MiB, tex_desc(37, 16, 16), cpu_pool());
        const VkTexImage *c = vk_texture_get(&rgba);
        ASSERT_NE(c, nullptr);
        // The expected value follows the feedback mode the device was set up with, so the check
        // holds whether or not that mode is the layout one.
        EXPECT_EQ(c->fb_usage, vk_ctx()->feedback == VK_FEEDBACK_LAYOUT);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: 3D BC textures have no block views (ZYQ_BLOCK_VIEWS_3D=0)"));
}
