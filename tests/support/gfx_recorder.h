// A graphics back end for tests that records the calls the front end makes and answers from a
// script: submit returns the next scripted fence value (else one more than the last), fence_done
// returns `done`, fence_wait reaches a value up to `reachable`, raising `done` to it, and
// pool_init accepts pools unless `refuse_pools` is set.
//
// The back end of a process is fixed by its first use, so a case installs the recorder in a
// child process before anything else asks for the back end.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"

struct GfxRecorder {
    std::mutex lock;
    std::vector<std::string> calls;          // one text per call but fence_done
    std::vector<std::vector<uint64_t>> seen; // the handles of each submit
    std::vector<const uint64_t *> arrays;    // the array each submit was given
    std::deque<uint64_t> fences;             // fence values for the next submits
    uint64_t last = 0;                       // the last fence value submit returned
    uint64_t done = 0;                       // what fence_done answers
    uint64_t reachable = 0;                  // fence_wait reaches values up to this one
    bool refuse_pools = false;               // pool_init refuses every pool

    static GfxRecorder &get()
    {
        static GfxRecorder recorder;
        return recorder;
    }

    void note(const char *fmt, unsigned long long a = 0, unsigned long long b = 0)
    {
        char text[96];
        snprintf(text, sizeof text, fmt, a, b);
        calls.emplace_back(text);
    }

    // The calls so far, taken.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    static int pool_init(pool_t *pool)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("pool_init %#llx", pool->mem);
        return !r.refuse_pools;
    }

    static void pool_fini(pool_t *pool)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("pool_fini %#llx", pool->mem);
    }
    static int pool_map_virtual(pool_t *, int, const void *) { return 1; }
    static void texture_register(int, const tex_t *, const view_t *) {}
    static void sampler_register(int, const samp_par *) {}
    static void texture_release(const tex_t *t)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("texture_release %llu", t->serial);
    }

    static void program_release(const prog_t *) {}

    static uint64_t submit(const uint64_t *handles, int n)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.seen.emplace_back(handles, handles + n);
        r.arrays.push_back(handles);
        if (r.fences.empty()) {
            r.last++;
        } else {
            r.last = r.fences.front();
            r.fences.pop_front();
        }
        r.note("submit %llu -> %llu", (unsigned long long)n, r.last);
        return r.last;
    }

    static int fence_wait(uint64_t value, uint64_t timeout_ns)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("fence_wait %llu %llu", value, timeout_ns);
        if (value > r.reachable)
            return 0;
        if (r.done < value)
            r.done = value;
        return 1;
    }

    static uint64_t fence_done(void)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        return r.done;
    }

    static void present(const tex_t *, const int *, uint64_t) {}

    static void finish(void)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("finish");
        r.done = r.last;
    }

    static void read_texels(const tex_t *, const view_t *, const NVNcopyRegion *, uint8_t *,
                            uint64_t, uint64_t)
    {
    }
    static void write_texels(const tex_t *, const view_t *, const NVNcopyRegion *, const uint8_t *,
                             uint64_t, uint64_t)
    {
    }

    static void guest_written(uint64_t addr, uint64_t size)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("guest_written %#llx %#llx", addr, size);
    }

    static void guest_read(uint64_t addr, uint64_t size)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("guest_read %#llx %#llx", addr, size);
    }

    static void cpu_synced(uint64_t fence)
    {
        GfxRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.note("cpu_synced %llu", fence);
    }
};

inline const GfxBackend gfx_recorder_backend = {
    .name = "recorder",
    .pool_init = GfxRecorder::pool_init,
    .pool_fini = GfxRecorder::pool_fini,
    .pool_map_virtual = GfxRecorder::pool_map_virtual,
    .texture_register = GfxRecorder::texture_register,
    .sampler_register = GfxRecorder::sampler_register,
    .texture_release = GfxRecorder::texture_release,
    .program_release = GfxRecorder::program_release,
    .submit = GfxRecorder::submit,
    .fence_wait = GfxRecorder::fence_wait,
    .fence_done = GfxRecorder::fence_done,
    .present = GfxRecorder::present,
    .finish = GfxRecorder::finish,
    .read_texels = GfxRecorder::read_texels,
    .write_texels = GfxRecorder::write_texels,
    .guest_written = GfxRecorder::guest_written,
    .guest_read = GfxRecorder::guest_read,
    .cpu_synced = GfxRecorder::cpu_synced,
};

// Standard error without the replay-capture recorder's lines ("[host] rec: ..."), which it writes
// when it wraps the back end.
inline std::string without_recorder_lines(const std::string &err)
{
    std::string out;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 12, "[host] rec: ") != 0)
            out.append(err, at, end - at);
        at = end;
    }
    return out;
}

// Makes the recorder the process's back end: the replay-capture recorder keeps the first table
// it wraps, and the back-end choice hands out what it wraps. Returns the recorder.
inline GfxRecorder &gfx_recorder_install(void)
{
    rec_wrap(&gfx_recorder_backend);
    EXPECT_EQ(rec_unwrap(gfx_backend()), &gfx_recorder_backend);
    return GfxRecorder::get();
}
