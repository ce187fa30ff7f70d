// Frame pacing through the patch families. The per-game families ("jyv60", "zyqfps") read the
// word block at page offset 0x40; without them the generic families "fps60" (one-vsync present
// intervals), "realtime" (the real-time step words at offset 0) and "cloth" are used.
#include "runtime/frame_rate.h"

#include <atomic>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/input_poll.h"
#include "core/patch.h"
#include "core/res_hud.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/movie.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

// Offsets in the shared word page.
enum : uint32_t {
    W_RT_PAIR = 0x00, // {step x 30, step}, one 64-bit store
    // The real-time step counted in 1/60 s: 1.0 at 60 fps, 0.5 at 120 fps.
    W_RT_UNITS = 0x08,
    // From here on the offsets are still counted from the page start, while zyq_words points at
    // W_STEP; zyq_f subtracts the difference.
    W_STEP = 0x40,
    W_RATE = 0x44,
    W_CAP_STEP = 0x48,
    W_HALF = 0x4C,
    W_E = 0x54,
    W_CAMERA = 0x5C,
    W_SHARE = 0x68,
    // TABLE_N floats, written by retention_table.
    W_TABLE = 0x400,
};

// Guest addresses of the supported game build.
static const uint64_t ZYQ_INTERVAL = 0x7000B75C40;
static const uint64_t JYV_INTERVAL = 0x7001D943A0;
static const uint64_t ZYQ_EVENT = 0x7000BD8F40;
static const uint64_t ZYQ_TITLE = 0x7000C232E8;
static const uint64_t JYV_EVENT = 0x7001FEFAF4;
static const uint64_t ZYQ_STEP = 0x7000EA538C;
static const uint64_t ZYQ_STEP_P = 0x7000B900D0;
static const uint64_t ZYQ_STEP_Q = 0x7000C232C8;
static const uint64_t PROBE_ROOT_OLD = 0x7004728538, PROBE_ROOT_NEW = 0x7003ADD238;

// Longest step a single sample can contribute. Below 15 fps the game therefore runs slower than
// real time instead of taking larger steps.
static const double MAX_STEP = 1.0 / 15;
enum { SAMPLES = 5, LIMIT_DEFAULT = 120, WINDOW_FRAMES = 120, TABLE_N = 256 };
enum { CUT_NEVER = 0, CUT_ALWAYS = 1, CUT_MIXED = 2 };

static uint8_t *step_word;     // page + 0 with the real-time step, else NULL
static uint8_t *step_interval; // page + 8 with the real-time step, else NULL
static uint8_t *zyq_words;     // page + 0x40 with a per-game family, else NULL
static int zyq_game;           // the family is "zyqfps"
// Ring of the latest display intervals in seconds, each at most MAX_STEP; sample_next is the slot
// to overwrite, sample_count how many are valid.
static double samples[SAMPLES];
static int sample_count, sample_next;
static uint64_t last_ns;
// The game's current step in seconds. It outlives a gap in the samples, so there is a usable step
// at all times.
static double step_now = 1.0 / 60;
static int zyq_cut;
// -1 until the settings are first read, 0 for the monitor's rate, else frames per second.
static int limit_hz = -1;
static int limit_read;
static unsigned limit_seen;
// -2 means not looked up yet; another negative value means the family was not found.
static int fps60_set = -2;
// Sum of the game steps in microseconds, the source of frame_step_ticks.
static std::atomic<uint64_t> game_us;
// -1 until the first present, which sets it to 0.
static std::atomic<int64_t> world_us{-1};
static uint64_t presents;
static uint64_t win_t0, win_frames, win_hist[4];
static double win_game;
static int probe = -1;
static float last_pos[3];
static uint64_t last_pos_ns;
// The last pair given to zyq_rate_store; 0 until the first call, which frame_step_init uses to
// tell whether a rate was set.
static double stored, stored_fps;
static uint32_t stored_interval = 1;
static float stored_share = 1.0f;
static int cut_mode = -1;
static uint32_t was;   // the last event state ("jyv60")
static int last_scene; // 0 none, 1 cutscene, 2 title screen ("zyqfps")

// --- words and game memory ---------------------------------------------------------------------

static void word_f(uint8_t *base, uint32_t off, float v)
{
    memcpy(base + off, &v, sizeof v);
}

static void zyq_f(uint32_t off, float v)
{
    word_f(zyq_words, off - W_STEP, v);
}

static void rt_pair(float a, float b)
{
    // Both floats leave in a single store, so a 64-bit load cannot pair a new step with an old
    // one.
    float pair[2] = {a, b};
    uint64_t bits;
    memcpy(&bits, pair, sizeof bits);
    __atomic_store_n((uint64_t *)(void *)step_word, bits, __ATOMIC_RELAXED);
}

// The game's fixed addresses hold what they should only in the build the code was lifted from.
static int game_known(void)
{
    return rt_game_version() > 0;
}

static uint64_t game_u64(uint64_t addr)
{
    uint64_t v = 0;
    // A failed read gives 0, the same as a null pointer, so callers can follow a pointer chain and
    // stop at the first 0.
    return game_known() && plat_mem_read(addr, &v, sizeof v) ? v : 0;
}

static uint32_t game_u32(uint64_t addr)
{
    uint32_t v = 0;
    return game_known() && plat_mem_read(addr, &v, sizeof v) ? v : 0;
}

static void game_write(uint64_t addr, const void *v, size_t n)
{
    // A null address, an unknown build or an unreadable range makes this a silent no-op.
    if (addr && game_known() && plat_mem_readable(addr, n))
        memcpy((void *)(uintptr_t)addr, v, n);
}

// --- rates and the limit -----------------------------------------------------------------------

static void zyq_rate_store(double hz, double fps)
{
    // hz is the rate the step words announce and fps the rate frames really come at. They differ
    // only in a 30 fps cutscene, stored as (60, 30): W_STEP is 1/60 and W_RATE 60, yet step_now is
    // 1/30 and W_HALF 1. At (120, 120) W_HALF is 0.25.
    if (stored == hz && stored_fps == fps)
        return;
    stored = hz;
    stored_fps = fps;
    step_now = 1 / fps;
    zyq_f(W_STEP, (float)(1 / hz));
    zyq_f(W_RATE, (float)hz);
    zyq_f(W_HALF, (float)(30 / fps));
}

static int limit_from_settings(void)
{
    const char *v = cfg_get("ZYQ_FPS_LIMIT");
    if (!v) {
        // Without an explicit limit, ZYQ_FPS60=0 still selects 30 fps.
        const char *fps60 = cfg_get("ZYQ_FPS60");
        return fps60 && !strcmp(fps60, "0") ? 30 : LIMIT_DEFAULT;
    }
    if (!strcmp(v, "display"))
        return 0;
    int n;
    if (cfg_parse_int(v, &n) && n >= 30 && n <= 360)
        return n;
    rt_log("frame rate: ZYQ_FPS_LIMIT=%s is not 30..360 or display; %d", v, LIMIT_DEFAULT);
    return LIMIT_DEFAULT;
}

// The rate a limit stands for: the monitor's for 0, and 60 in place of anything below 30.
static double rate_of(int limit)
{
    // The refresh rate is below 30 while the window has not measured it, which gives 60; a 480 Hz
    // monitor gives 360.
    double r = limit ? limit : gfx_window_refresh_hz();
    return r < 30 ? 60 : r > 360 ? 360 : r;
}

static void frame_limit_live(void)
{
    // Runs on each present and each cap query, so settings are parsed again only when their
    // version moves. limit_read forces the first pass, as the first version could equal the
    // initial limit_seen.
    unsigned version = cfg_version();
    if (limit_read && version == limit_seen)
        return;
    limit_read = 1;
    limit_seen = version;
    int hz = limit_from_settings();
    if (hz == limit_hz)
        return;
    limit_hz = hz;
    // The per-game path of frame_step_init returns before looking this family up, so it is done
    // here on demand.
    if (fps60_set == -2)
        fps60_set = rt_patch_set("fps60");
    if (fps60_set >= 0)
        rt_patch_switch(fps60_set, hz != 30);
    if (zyq_words) {
        double r = rate_of(hz);
        zyq_rate_store(r, r);
    }
    // With whole-vsync steps a frame is at least 1/60 s of game time, so a higher limit would run
    // the game too fast. frame_step_limit_hz reports 60 in the same case.
    if (!step_word && !zyq_words && (hz == 0 || hz > 60)) {
        rt_log("frame rate: limits above 60 need the real-time step (ZYQ_REALTIME=1); 60 fps");
        return;
    }
    double refresh = gfx_window_refresh_hz();
    if (hz)
        rt_log("frame rate: limit %d fps", hz);
    else if (refresh > 0)
        rt_log("frame rate: limit at the monitor's refresh rate (%.3f Hz now)", refresh);
    else
        rt_log("frame rate: limit at the monitor's refresh rate (60 until the window measures it)");
}

// --- start-up ----------------------------------------------------------------------------------

void frame_step_init(void)
{
    uint8_t *page = rt_patch_page();
    int game = rt_patch_set("jyv60");
    int is_zyq = 0;
    // "jyv60" wins when both families exist; "zyqfps" is only looked up without it.
    if (game < 0) {
        game = rt_patch_set("zyqfps");
        is_zyq = game >= 0;
    }
    if (rt_patch_enabled(game)) {
        zyq_game = is_zyq;
        // Must be set before frame_limit_live, which stores the rate words only when this pointer
        // exists and otherwise reports limits above 60 as unavailable.
        zyq_words = page + W_STEP;
        if (stored == 0)
            zyq_rate_store(60, 60);
        // Holds until the first frame_step_cap_ns writes the real cap.
        zyq_f(W_CAP_STEP, (float)(1.0 / 60));
        frame_limit_live();
        rt_log("frame rate: one vsync per frame, the game steps the measured frame time (5-frame "
               "average of display intervals, at most 1/15 s)");
        return;
    }
    fps60_set = rt_patch_set("fps60");
    int realtime = rt_patch_set("realtime");
    int cloth = rt_patch_set("cloth");
    if (realtime < 0) {
        rt_log("frame rate: no patch table, shipping 30 fps whole-vsync steps");
        return;
    }
    // The cloth family relies on the real-time step words, so it may not stay on alone.
    if (!rt_patch_enabled(realtime) && rt_patch_enabled(cloth)) {
        rt_patch_disable(cloth);
        rt_log("frame rate: cloth clock off, it needs the real-time step (ZYQ_REALTIME=0)");
    }
    if (rt_patch_enabled(realtime)) {
        step_word = page + W_RT_PAIR;
        step_interval = page + W_RT_UNITS;
        step_now = (float)(1.0 / 60);
        // Starting values for 60 fps: 30/60 = 0.5 and 1/60 s. They precede frame_limit_live, which
        // checks step_word.
        rt_pair(0.5f, (float)(1.0 / 60));
        word_f(step_interval, 0, 1.0f);
    }
    frame_limit_live();
    rt_log("frame rate: present interval %s, %s",
           rt_patch_enabled(fps60_set) ? "1..3 (above 30 fps)" : "2..3 (shipping 30 fps)",
           step_word ? "real-time step (5-frame average of display intervals, at most 1/15 s)"
                     : "whole-vsync steps");
}

// --- cutscenes ---------------------------------------------------------------------------------

static int cutscene_mode(void)
{
    // Read once and kept, so a later change of the setting has no effect. An unset or unrecognised
    // value means CUT_ALWAYS.
    if (cut_mode < 0) {
        const char *v = cfg_get("ZYQ_CUTSCENE_30");
        cut_mode = !v                    ? CUT_ALWAYS
                   : !strcmp(v, "0")     ? CUT_NEVER
                   : !strcmp(v, "mixed") ? CUT_MIXED
                                         : CUT_ALWAYS;
    }
    return cut_mode;
}

// The event byte and the title-screen test of "zyqfps".
static void zyq_scene(int *event, int *title)
{
    uint8_t ev = 0;
    *event = game_known() && plat_mem_read(ZYQ_EVENT, &ev, 1) && ev;
    uint64_t t = game_u64(ZYQ_TITLE);
    *title = t && game_u64(t + 416);
}

static int cutscene_now(void)
{
    // A movie counts as a cutscene whatever the event state; the remembered scene is left alone
    // meanwhile.
    if (movie_playing())
        return 1;
    if (zyq_game) {
        int event, title;
        zyq_scene(&event, &title);
        // The title screen also runs as an event, but it is kept apart so that it stays at the
        // full limit. The title test alone, without an event, gives 0.
        int scene = event ? (title ? 2 : 1) : 0;
        if (scene != last_scene) {
            rt_log("frame rate: %s", scene == 1   ? "cutscene starts"
                                     : scene == 2 ? "title screen (event scene), at the limit"
                                                  : "cutscene ends");
            last_scene = scene;
        }
        return scene == 1;
    }
    uint32_t state = game_u32(JYV_EVENT);
    if (state != was) {
        rt_log("frame rate: event state %u -> %u", was, state);
        was = state;
    }
    // State 3, for example, is held to 30 fps by default but runs at the limit in "mixed".
    return cutscene_mode() == CUT_MIXED ? state == 4 : state >= 2;
}

static void interval_store(uint32_t interval)
{
    // Game memory is touched only on a change. The initial 1 means nothing is written before the
    // first cutscene.
    if (interval == stored_interval)
        return;
    stored_interval = interval;
    game_write(zyq_game ? ZYQ_INTERVAL : JYV_INTERVAL, &interval, sizeof interval);
    rt_log("frame rate: %s",
           interval == 2 ? "cutscene, 30 fps (2 vsyncs of 1/60 s)" : "limit again");
}

// Shortest time a frame may take, in nanoseconds; with a per-game family it also switches
// cutscenes between 30 fps and the limit.
uint64_t frame_step_cap_ns(void)
{
    frame_limit_live();
    double rate = rate_of(limit_hz);
    if (zyq_words) {
        // With a limit of 30 there is nothing to lower, so the scene is not even looked at.
        int cut = rate > 30 && cutscene_mode() != CUT_NEVER && cutscene_now();
        // Samples from the other pace would distort the average for the next five frames.
        if (cut != zyq_cut)
            sample_count = sample_next = 0;
        // Outside cutscenes the nominal rate is stored only right after one or while no sample is
        // held. Otherwise the measured rate from frame_step_present stays: a limit of 120 with 90
        // fps reached keeps 90 in the words.
        if (cut)
            zyq_rate_store(60, 30);
        else if (zyq_cut || sample_count == 0)
            zyq_rate_store(rate, rate);
        zyq_cut = cut;
        interval_store(cut ? 2 : 1);
        if (cut)
            rate = 30;
        zyq_f(W_CAP_STEP, (float)(1 / rate));
    }
    // A rate of 120 gives 8333333 ns, a cutscene 33333333 ns.
    return (uint64_t)llround(1e9 / rate);
}

// --- present -----------------------------------------------------------------------------------

// The mean of the held samples after adding dt; 0 (samples emptied) for a gap or a repeat.
static double sample_add(double dt)
{
    // A pause over a quarter second, or a time that repeats or runs backwards, says nothing about
    // the frame rate.
    if (dt > 0.25 || dt < 0.001) {
        sample_count = sample_next = 0;
        return 0;
    }
    // An interval of 0.1 s passes the test above but counts as 1/15 s.
    samples[sample_next] = dt < MAX_STEP ? dt : MAX_STEP;
    sample_next = (sample_next + 1) % SAMPLES;
    if (sample_count < SAMPLES)
        sample_count++;
    double sum = 0;
    for (int i = 0; i < sample_count; i++)
        sum += samples[i];
    return sum / sample_count;
}

static void retention_table(float share)
{
    // Entry i stands for a factor f kept per 1/30 s, taken at the middle of its 1/256 band, from
    // near 1 down to near 0. f to the power of share is the factor for the shorter step, and the
    // entry is what must be added to f. With share 0.5, entry 191 has f of about 0.252, its root
    // is 0.502, and 0.25 is stored. With share 1 all entries are 0.
    for (int i = 0; i < TABLE_N; i++) {
        double f = 1 - (i + 0.5) / (double)TABLE_N;
        zyq_f(W_TABLE + 4 * (uint32_t)i, (float)(pow(f, share) - f));
    }
}

static void zyq_step_words(void)
{
    // The step in units of 1/30 s: 0.5 at 60 fps, 1 in a cutscene, at most 2 at the 1/15 s cap.
    float e = (float)(step_now * 30);
    zyq_f(W_E, e);
    zyq_f(W_CAMERA, input_camera_boost() * e);
    float share = e < 1 ? e : 1;
    zyq_f(W_SHARE, share);
    // Filling the table costs 256 calls of pow, so it is redone only when the share moves.
    if (share != stored_share) {
        stored_share = share;
        retention_table(share);
    }
    float step = (float)step_now;
    game_write(ZYQ_STEP, &step, sizeof step);
    // These objects are reached through pointers read afresh on each present; a 0 skips the write.
    uint64_t p = game_u64(ZYQ_STEP_P);
    if (p) {
        game_write(p + 120, &step, sizeof step);
        game_write(p + 124, &step, sizeof step);
    }
    uint64_t q = game_u64(ZYQ_STEP_Q);
    if (q)
        game_write(q + 128, &step, sizeof step);
}

// The player's position from the game's object list ("zyqfps", ZYQ_SPEED_PROBE).
static int player_pos(float pos[3])
{
    uint64_t root = rt_game_version() < 143 ? PROBE_ROOT_OLD : PROBE_ROOT_NEW;
    uint64_t o = game_u64(root);
    uint64_t m = o ? game_u64(o + 488) : 0;
    uint32_t k = m ? game_u32(m + 80) : 0;
    // k serves only as a plausibility check of the structure, as n does below; a value out of
    // range ends the search.
    if (k < 14 || k > 256)
        return 0;
    uint64_t l = game_u64(m + 88);
    uint64_t h = l ? game_u64(l + 104) : 0;
    uint32_t n = h ? game_u32(h + 32) : 0;
    if (n < 1 || n > 64)
        return 0;
    uint64_t entries = game_u64(h + 40);
    if (!entries)
        return 0;
    for (uint32_t i = 0; i < n; i++) {
        // Records are 112 bytes apart with the pointer 8 bytes in: record 2 is read at entries +
        // 232.
        uint64_t r = game_u64(entries + 8 + 112ull * i);
        uint64_t t = r ? game_u64(r + 64) : 0;
        uint64_t name = t ? game_u64(t + 536) : 0;
        char text[7];
        // Seven bytes include the terminating zero, so a longer name that begins with "Player"
        // does not match.
        if (!name || !plat_mem_read(name, text, sizeof text) || memcmp(text, "Player", 7))
            continue;
        if (!plat_mem_read(t + 692, pos, 3 * sizeof(float)) || !isfinite(pos[0]) ||
            !isfinite(pos[2]))
            return 0;
        return 1;
    }
    return 0;
}

static void probe_text(uint64_t now_ns, char *out, size_t cap)
{
    // The caller prints this text in any case, so it must be a valid empty string on the early
    // returns.
    out[0] = 0;
    if (probe < 0)
        probe = zyq_game && cfg_get("ZYQ_SPEED_PROBE") && !strcmp(cfg_get("ZYQ_SPEED_PROBE"), "1");
    float pos[3];
    if (!probe || !player_pos(pos))
        return;
    double dist = 0, secs = 0;
    if (last_pos_ns) {
        // Only the horizontal distance counts; pos[1], the height, is left out.
        dist = hypot(pos[0] - last_pos[0], pos[2] - last_pos[2]);
        secs = (double)(now_ns - last_pos_ns) / 1e9;
    }
    snprintf(out, cap, "; player %.1f %.1f %.1f, %.2f m in %.3f s = %.2f m/s", pos[0], pos[1],
             pos[2], dist, secs, secs > 0 ? dist / secs : 0);
    memcpy(last_pos, pos, sizeof last_pos);
    last_pos_ns = now_ns;
}

static void perf_window(uint64_t now_ns, double avg, uint32_t interval)
{
    // The first present only opens the window, so win_frames counts intervals, not presents. 0
    // means not open, hence 1 in place of a time of 0.
    if (!win_t0) {
        win_t0 = now_ns ? now_ns : 1;
        return;
    }
    win_frames++;
    win_game += avg;
    win_hist[interval < 3 ? interval : 3]++;
    if (win_frames < WINDOW_FRAMES)
        return;
    // A ratio of win_game to wall of 1.000 means the game keeps real time; lower means slow
    // motion, for instance when steps hit the cap.
    double wall = (double)(now_ns - win_t0) / 1e9;
    double fps = wall > 0 ? win_frames / wall : 0;
    char extra[160];
    probe_text(now_ns, extra, sizeof extra);
    if (step_word)
        rt_log("fps: %llu frames in %.3f s (%.1f fps), %.3f s game stepped, speed %.3f; interval "
               "1/2/3+ %llu/%llu/%llu%s",
               (unsigned long long)win_frames, wall, fps, win_game, wall > 0 ? win_game / wall : 0,
               (unsigned long long)win_hist[1], (unsigned long long)win_hist[2],
               (unsigned long long)win_hist[3], extra);
    else
        rt_log("fps: %llu frames in %.3f s (%.1f fps), whole-vsync steps; interval 1/2/3+ "
               "%llu/%llu/%llu%s",
               (unsigned long long)win_frames, wall, fps, (unsigned long long)win_hist[1],
               (unsigned long long)win_hist[2], (unsigned long long)win_hist[3], extra);
    win_t0 = now_ns ? now_ns : 1;
    win_frames = 0;
    win_game = 0;
    memset(win_hist, 0, sizeof win_hist);
}

void frame_step_present(uint64_t display_ns, uint32_t interval)
{
    frame_limit_live();
    res_hud_frame();
    int previous = presents > 0;
    // The signed cast turns a display time before the last one into a negative dt, which
    // sample_add rejects, instead of a huge one.
    double dt = previous ? (double)(int64_t)(display_ns - last_ns) / 1e9 : 0;
    int words = step_word || zyq_words;
    double avg = words && previous ? sample_add(dt) : 0;
    // After a gap the average is 0: the step of the frame before stays.
    if (avg > 0) {
        if (step_word) {
            step_now = (float)avg;
            // An average of 1/120 s gives the pair 0.25 and 1/120, and 0.5 units.
            rt_pair((float)(avg * 30), (float)avg);
            word_f(step_interval, 0, (float)(avg * 60));
        } else if (zyq_words && !zyq_cut) {
            // Skipped in a cutscene, where the fixed (60, 30) pair must stay.
            zyq_rate_store(1 / avg, 1 / avg);
        }
    }
    last_ns = display_ns;
    // Comes after the new average is stored, because the words derive from step_now.
    if (zyq_game && zyq_words)
        zyq_step_words();
    if (interval < 2)
        interval = 1;
    // Without step words the game advances by whole vsyncs: interval 2 is 1/30 s.
    double advance = words ? step_now : interval / 60.0;
    game_us.fetch_add((uint64_t)llround(1e6 * advance));
    presents++;
    if (presents == 1) {
        world_us.store(0);
        uint64_t start = rt_guest_start_ns();
        double since = start && display_ns > start ? (double)(display_ns - start) / 1e9 : 0;
        rt_log("frame step: world clock starts at present %llu, %.2f s after the guest started",
               (unsigned long long)presents, since);
    } else {
        // Across a one-second gap the world clock stands still with the real-time step, as avg is
        // 0, and otherwise moves by 1/15 s. The game clock above still advances by the kept step.
        double raw = dt < MAX_STEP ? dt : MAX_STEP;
        world_us.fetch_add(llround(1e6 * (step_word ? avg : raw)));
    }
    if (rt_trace & RT_TRACE_PERF)
        perf_window(display_ns, avg, interval);
}

// --- readings ----------------------------------------------------------------------------------

double frame_step_limit_hz(void)
{
    // 0 tells the caller that no limit has been read yet.
    if (limit_hz < 0)
        return 0;
    double r = rate_of(limit_hz);
    return !step_word && !zyq_words && r > 60 ? 60 : r;
}

int frame_step_realtime(void)
{
    return step_word != NULL;
}

int frame_rate_paced(void)
{
    return zyq_words != NULL;
}

int64_t frame_step_world_us(void)
{
    return world_us.load();
}

uint64_t frame_step_ticks(void)
{
    // Whole ticks of 1/60 s, rounded down; multiplying first keeps the fraction, so 500000 us
    // gives 30.
    return game_us.load() * 60 / 1000000;
}

int frame_menu_kind(void)
{
    if (!zyq_game || !zyq_words)
        return -1;
    int event, title;
    zyq_scene(&event, &title);
    // The title screen is tested first because it may run as an event too, which would otherwise
    // answer 2.
    if (title)
        return 1;
    return event || movie_playing() ? 2 : 0;
}
