// The replay path probe's draw part: real census shaders drawn through the replay into a cleared
// target, the same draw through the shared pipeline layout, the alpha test, indexed indirect
// draws and indirect dispatches whose arguments a GPU copy wrote; the feedback-loop and
// two-target checks run on the way.
#include <stdio.h>
#include <stdlib.h>

#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_probe_internal.h"

// Upper bounds on how many census pairs and compute shaders are tried, passed to dr_tries and
// dr_spread with the census counts.
enum { PAIR_TRIES = 150, DISPATCH_TRIES = 4 };

// NVN colour-state words (logic op COPY) with the alpha functions ALWAYS, GREATER, NEVER and
// GEQUAL.
enum : uint32_t {
    // The four words differ only in bits 12 to 15, which select the alpha function; the rest of
    // the colour state stays the same between steps.
    ALPHA_OFF = 0x8300,
    ALPHA_GREATER = 0x5300,
    ALPHA_NEVER = 0x1300,
    ALPHA_GEQUAL = 0x7300,
};

// What the draw, layout and indirect lines report.
static int pairs_tried, drawn_texels, dispatched, alpha_texels;
// Set only after layout_check has compared the two pictures. It stays 0 when the device lacks the
// pipeline library, and layout_summary then reports a skip.
static int layouts_equal;
static int ind_draw_texels, ind_dispatches;

// Owns the census text and the arrays parsed from it. The pairs and compute lists point into its
// entries, so it must outlive every use of them and is freed at the end of test_draw.
static DrawCensus census;
static pool_t pool;
static tex_t color;
// Rebuilt for each submission. A stream may be overwritten only after submit_wait has returned for
// the one before it.
static uint8_t draw_stream[8192];
// px_copy keeps the picture of the first successful direct draw, the reference for both the
// shared-layout draw and the indirect draw. px_plain is the same kind of reference within one
// pair's alpha steps.
static uint8_t px_direct[PICTURE_BYTES], px_copy[PICTURE_BYTES], px_shared[PICTURE_BYTES],
    px_plain[PICTURE_BYTES], px_step[PICTURE_BYTES], px_indirect[PICTURE_BYTES];

// Writes n vertices of 128 bytes, eight attributes of four floats, so vertex 2 begins at at + 256.
// Attribute 0 is the position (x, y, 0, 1); the others are (0.5, 0.5, 0.5, 1), which gives shaders
// with more inputs something nonzero to read.
void put_vertices(uint64_t at, const float (*positions)[2], int n)
{
    for (int v = 0; v < n; v++) {
        float attr[8][4];
        for (auto &a : attr) {
            a[0] = a[1] = a[2] = 0.5f;
            a[3] = 1.0f;
        }
        attr[0][0] = positions[v][0];
        attr[0][1] = positions[v][1];
        attr[0][2] = 0.0f;
        memcpy((void *)(uintptr_t)(at + 128 * (uint64_t)v), attr, sizeof attr);
    }
}

// The three draw vertices, 256 identity matrices of uniform data and the indices 0, 1, 2.
static void put_draw_data(uint64_t mem)
{
    static const float triangle[3][2] = {{-0.8f, -0.8f}, {0.8f, -0.8f}, {0.0f, 0.8f}};
    put_vertices(mem + D_VERTICES, triangle, 3);
    float *m = (float *)(uintptr_t)(mem + D_UNIFORMS);
    // Elements 0, 5, 10 and 15 of each 16 floats are the diagonal. The 256 matrices fill 16384
    // bytes.
    for (int i = 0; i < 256; i++)
        for (int j = 0; j < 16; j++)
            m[16 * i + j] = j % 5 == 0 ? 1.0f : 0.0f;
    // Indices 0, 1, 2 make the indexed draw use the same vertices in the same order as the direct
    // one, so their pictures can be compared texel for texel.
    const uint32_t indices[3] = {0, 1, 2};
    memcpy((void *)(uintptr_t)(mem + D_INDICES), indices, sizeof indices);
}

static int load_census(void)
{
    REQUIRE(dr_root(census.root), "build/v301/shaders/jobs.json not found");
    char path[DR_ROOT_CAP + 64];
    snprintf(path, sizeof path, "%s/build/v301/shaders/jobs.json", census.root);
    size_t len = 0;
    census.text = dr_read(path, &len);
    census.ents = (DrawEnt *)calloc(DR_ENTRIES_MAX, sizeof *census.ents);
    // A failed read or allocation leaves n at 0, so the one check below covers both as well as an
    // empty census.
    census.n = census.text && census.ents ? dr_parse(census.text, census.ents) : 0;
    REQUIRE(census.n > 0, "no census entries");
    // Sorts the entries in place and then keeps pointers to them, so the entry array must not be
    // reordered or moved afterwards.
    dr_pairs(&census);
    REQUIRE(census.npairs >= 1 && census.ncompute >= 1,
            "census has %d pairs and %d compute shaders", census.npairs, census.ncompute);
    return 0;
}

// Begins a fresh stream with the common prefix and leaves it open: the caller adds any state, then
// the draw and OP_END. The picture comparisons rely on each such stream starting from a cleared
// target.
static Stream draw_of(const prog_t *program)
{
    Stream s = stream_on(draw_stream, sizeof draw_stream);
    draw_prefix(&s, program, &pool, &color);
    return s;
}

// Also ends the stream, so bindings such as put_alpha's must go in before it.
static void put_draw(Stream *s)
{
    put(s, OP_DRAW, p_draw{NVN_DRAW_PRIMITIVE_TRIANGLES, 0, 3, 0, 0});
    put(s, OP_END, NULL, 0);
}

// Puts the word in the first four state bytes and leaves the rest zero, then sets the reference
// the alpha function compares with.
static void put_alpha(Stream *s, uint32_t word, float ref)
{
    p_bind_state st = {1, {}};
    memcpy(st.bytes, &word, 4);
    put(s, OP_BIND_STATE, st);
    put(s, OP_ALPHA_REF, p_alpha_ref{ref});
}

// --- the direct draw and the layout check ------------------------------------------------------

// The first pair of the spread that changes the cleared target; its program in *drawing.
static int direct_draw(prog_t **drawing)
{
    // Not every census shader shows something with this made-up vertex and uniform data, so pairs
    // are tried until one changes the target.
    int tries = dr_tries(census.npairs, PAIR_TRIES);
    for (int k = 0; k < tries; k++) {
        prog_t *p = pair_prog(&census, &census.pairs[dr_spread(k, census.npairs, PAIR_TRIES)]);
        if (!p)
            return 1;
        Stream s = draw_of(p);
        put_draw(&s);
        REQUIRE(!s.overflow, "draw op stream overflow");
        REQUIRE(submit_wait(draw_stream, LONG_WAIT_NS),
                "fence_wait of the draw submission timed out");
        pairs_tried++;
        read_back(&color, px_direct);
        drawn_texels = texels_not(px_direct, CLEARED_TEXEL);
        if (drawn_texels) {
            // On success the program passes to the caller, which frees it after the last check
            // that draws with it. Programs that drew nothing are freed here, once their submission
            // has been waited for.
            memcpy(px_copy, px_direct, sizeof px_copy);
            *drawing = p;
            return 0;
        }
        dr_prog_free(p);
    }
    REQUIRE(false, "none of %d census pairs changed a pixel of the cleared target", pairs_tried);
    return 1;
}

// The drawing pair's stream submitted again with stage-independent layouts off.
static int layout_check(const prog_t *drawing)
{
    // Without the pipeline library there is no second layout to compare with, so this counts as
    // success and layouts_equal stays 0.
    if (!vk_caps.gpl)
        return 0;
    Stream s = draw_of(drawing);
    put_draw(&s);
    int was = vk_pipeline_set_indep(0);
    int done = submit_wait(draw_stream, LONG_WAIT_NS);
    // Restored before the result is checked, so a timeout cannot leave later draws on the shared
    // layout.
    vk_pipeline_set_indep(was);
    REQUIRE(done, "fence_wait of the shared-layout draw timed out");
    read_back(&color, px_shared);
    int differ = texels_differ(px_shared, px_copy);
    REQUIRE(differ == 0, "%d of %d texels differ between independent and shared layouts", differ,
            TEXELS);
    layouts_equal = 1;
    return 0;
}

// --- the alpha test ----------------------------------------------------------------------------

// One step of the alpha test: the drawing pair's draw under the colour-state word and reference,
// read into px.
static int alpha_step(const prog_t *p, uint32_t word, float ref, uint8_t *px, const char *what)
{
    // The alpha state goes between the prefix and the draw, because put_draw closes the stream.
    Stream s = draw_of(p);
    put_alpha(&s, word, ref);
    put_draw(&s);
    REQUIRE(!s.overflow, "draw op stream overflow");
    REQUIRE(submit_wait(draw_stream, LONG_WAIT_NS), "fence_wait of the %s draw timed out", what);
    read_back(&color, px);
    return 0;
}

// 1 when the pair draws, discards everything with GREATER 2.0, keeps the plain draw with GEQUAL
// 0.0 and discards everything with NEVER; -1 when a step failed to run.
static int alpha_passes(const prog_t *p)
{
    // The plain draw comes first because a pair that leaves the target cleared would meet both
    // discard steps without proving anything.
    if (alpha_step(p, ALPHA_OFF, 0.0f, px_plain, "plain"))
        return -1;
    pairs_tried++;
    if (!texels_not(px_plain, CLEARED_TEXEL))
        return 0;
    // A shader may write an alpha above 2 or below 0 and so miss this step or the GEQUAL one. That
    // gives 0, and alpha_test moves on to the next pair instead of failing.
    if (alpha_step(p, ALPHA_GREATER, 2.0f, px_step, "alpha-tested"))
        return -1;
    if (texels_not(px_step, CLEARED_TEXEL))
        return 0;
    if (alpha_step(p, ALPHA_GEQUAL, 0.0f, px_step, "gequal-0"))
        return -1;
    // px_step holds only the latest step, while px_plain must stay untouched until this
    // comparison.
    if (texels_differ(px_step, px_plain))
        return 0;
    if (alpha_step(p, ALPHA_NEVER, 0.0f, px_step, "never-tested"))
        return -1;
    return texels_not(px_step, CLEARED_TEXEL) == 0;
}

// Looks for one pair that meets all four steps. A pair that does not suit them is passed over, but
// a step that could not run ends the test. It reuses pairs_tried as its own counter, so
// draw_checks saves the earlier count.
static int alpha_test(const prog_t *drawing)
{
    pairs_tried = 0;
    int tries = dr_tries(census.npairs, PAIR_TRIES), passed = 0;
    for (int k = 0; k < tries && !passed; k++) {
        prog_t *p = pair_prog(&census, &census.pairs[dr_spread(k, census.npairs, PAIR_TRIES)]);
        if (!p)
            return 1;
        passed = alpha_passes(p);
        if (passed < 0)
            return 1;
        dr_prog_free(p);
    }
    REQUIRE(passed,
            "none of %d drawing census pairs passed the alpha test steps (draw, discard all, keep "
            "opaque, discard all)",
            pairs_tried);
    alpha_texels = TEXELS;
    // Binds the ALWAYS word without drawing, so the NEVER word of the last step is not what later
    // draws start from. indirect_draw needs this, since it sets no alpha state and is compared
    // with the plain picture.
    Stream s = draw_of(drawing);
    put_alpha(&s, ALPHA_OFF, 0.0f);
    put(&s, OP_END, NULL, 0);
    REQUIRE(submit_wait(draw_stream, LONG_WAIT_NS), "fence_wait of the alpha-test reset timed out");
    return 0;
}

// --- indirect draws and dispatches -------------------------------------------------------------

static void *at(uint64_t off)
{
    return (void *)(uintptr_t)(pool.mem + off);
}

// Draws with arguments that only a GPU copy has put in place. With count 3 the picture must equal
// the direct draw's in px_copy; with count 0 the target must stay cleared.
static int indirect_draw(const prog_t *drawing, uint32_t count)
{
    // The five words are index count, instance count, first index, base vertex and base instance,
    // 20 bytes in all.
    const uint32_t args[5] = {count, 1, 0, 0, 0};
    memcpy(at(D_DRAW_ARGS), args, sizeof args);
    // Clears the copy's destination from the CPU. If the draw read its arguments before the copy
    // landed, it would see a count of 0, draw nothing and fail the comparison for count 3.
    memset(at(D_DRAW_ARGS_COPY), 0, 24);
    Stream s = draw_of(drawing);
    const uint64_t none[8] = {};
    put_bind_tex(&s, none, 8);
    put(&s, OP_COPY_B2B, p_copy_b2b{pool.mem + D_DRAW_ARGS, pool.mem + D_DRAW_ARGS_COPY, 20});
    // Orders the copy before the draw that reads its arguments; without it the draw could still
    // see the zeros.
    put(&s, OP_BARRIER, p_barrier{0, 0});
    put(&s, OP_DRAW_IDX_IND,
        p_draw_idx_ind{NVN_DRAW_PRIMITIVE_TRIANGLES, NVN_INDEX_TYPE_UNSIGNED_INT,
                       pool.mem + D_INDICES, pool.mem + D_DRAW_ARGS_COPY});
    put(&s, OP_END, NULL, 0);
    REQUIRE(!s.overflow, "draw op stream overflow");
    REQUIRE(submit_wait(draw_stream, LONG_WAIT_NS), "fence_wait of the indirect draw timed out");
    read_back(&color, px_indirect);
    int differ =
        count ? texels_differ(px_indirect, px_copy) : texels_not(px_indirect, CLEARED_TEXEL);
    REQUIRE(differ == 0, "indirect draw with count %u: %d of %d texels differ from the %s", count,
            differ, TEXELS, count ? "direct draw" : "cleared target");
    ind_draw_texels += TEXELS;
    return 0;
}

// Runs one shader directly and then indirectly with 1 x 1 x 1 groups copied by the GPU. The
// shader's output is not compared: the check is that the submission finishes in time.
static int dispatch(const DrawEnt *e)
{
    prog_t *p = compute_prog(&census, e);
    if (!p)
        return 1;
    const uint32_t groups[3] = {1, 1, 1};
    memcpy(at(D_DISPATCH_ARGS), groups, sizeof groups);
    // Zeroed as in indirect_draw, so the group counts can come only from the copy in the stream.
    memset(at(D_DISPATCH_ARGS_COPY), 0, 12);
    Stream s = stream_on(draw_stream, sizeof draw_stream);
    put(&s, OP_BEGIN, NULL, 0);
    put(&s, OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)p, NVN_STAGE_BIT_COMPUTE, 0});
    put(&s, OP_DISPATCH, p_dispatch{1, 1, 1, 0, 0});
    put(&s, OP_COPY_B2B,
        p_copy_b2b{pool.mem + D_DISPATCH_ARGS, pool.mem + D_DISPATCH_ARGS_COPY, 12});
    put(&s, OP_BARRIER, p_barrier{0, 0});
    put(&s, OP_DISPATCH_IND, p_dispatch_ind{pool.mem + D_DISPATCH_ARGS_COPY, 0});
    put(&s, OP_END, NULL, 0);
    REQUIRE(!s.overflow, "draw op stream overflow");
    REQUIRE(submit_wait(draw_stream, LONG_WAIT_NS),
            "fence_wait of the dispatch submission timed out");
    ind_dispatches++;
    // Freed only after the wait, because the stream refers to the program by its address.
    dr_prog_free(p);
    return 0;
}

static int dispatches(void)
{
    int m = dr_tries(census.ncompute, DISPATCH_TRIES);
    for (int k = 0; k < m; k++)
        if (dispatch(census.compute[dr_spread(k, census.ncompute, DISPATCH_TRIES)]))
            return 1;
    // Set once all of them have run, so the summary never counts a partial run.
    dispatched = m;
    return 0;
}

// --- the part ----------------------------------------------------------------------------------

static int draw_checks(void)
{
    prog_t *drawing = NULL;
    // Runs first because it supplies the program and the px_copy picture that the later checks
    // use.
    if (direct_draw(&drawing) || layout_check(drawing))
        return 1;
    // alpha_test restarts pairs_tried, so the direct draw's count is kept here and put back at the
    // end for draw_summary.
    int tried = pairs_tried;
    DrawSet d = {&pool, &color, &census};
    REQUIRE(test_feedback(&d) == 0, "feedback part failed");
    if (alpha_test(drawing) || indirect_draw(drawing, 3) || indirect_draw(drawing, 0) ||
        test_mrt(&d) || dispatches())
        return 1;
    pairs_tried = tried;
    dr_prog_free(drawing);
    return 0;
}

// Returns 0 when every check passed. The results are cleared first, so the summaries describe this
// run alone, and they are meant to be printed after a pass.
int test_draw(void)
{
    pairs_tried = drawn_texels = dispatched = alpha_texels = 0;
    layouts_equal = ind_draw_texels = ind_dispatches = 0;
    if (vk_pipeline_selftest() != 0 || load_census())
        return 1;
    pool = cpu_pool(heap + DRAW_POOL_OFF, DRAW_POOL_BYTES);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool for the draw part");
    init_tex(&color, &pool, D_COLOR, NVN_FORMAT_RGBA8);
    REQUIRE(color.L.size <= D_VERTICES, "draw-part target exceeds its pool slot");
    // Written once: the vertices, uniforms and indices serve all the draws that follow, so no
    // check may overwrite them.
    put_draw_data(pool.mem);
    if (draw_checks())
        return 1;
    be()->texture_release(&color);
    be()->pool_fini(&pool);
    dr_census_free(&census);
    return 0;
}

void draw_summary(void)
{
    printf("probe-vkexec: draw part passed (pipeline self-test; one triangle of census pair %d "
           "changed %d of %d texels of the cleared RGBA8 target; %d census compute shaders "
           "dispatched; alpha test greater ref 2 and never discard every fragment and gequal 0 "
           "keeps the draw (%d texels); 0 validation errors)\n",
           pairs_tried, drawn_texels, TEXELS, dispatched, alpha_texels);
}

// A zero here can only mean a skip after a passed run, because differing pictures already make
// layout_check fail.
void layout_summary(void)
{
    if (layouts_equal)
        printf("probe-vkexec: layout part passed (the same draw through independent sets 0 and 1 "
               "and the shared set 0: %d of %d texels equal)\n",
               TEXELS, TEXELS);
    else
        printf("probe-vkexec: layout part skipped (no graphics pipeline library: shared set 0 "
               "only)\n");
}

// The texel total is the sum over both indirect draws, twice TEXELS after a full run.
void indirect_summary(void)
{
    printf("probe-vkexec: indirect part passed (DrawElementsIndirect with GPU-copied arguments: "
           "count 3 texel-equal to the direct draw, count 0 draws nothing, %d texels compared; %d "
           "census compute shaders dispatched indirectly)\n",
           ind_draw_texels, ind_dispatches);
}
