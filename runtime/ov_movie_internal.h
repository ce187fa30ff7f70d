// What the files of the host movie decoder share: the decoder record with its queues, and the
// worker and pacing steps that the overrides drive.
#pragma once

#include <stdint.h>
#include <vpx/vpx_decoder.h>

#include "runtime/movie.h"
#include "runtime/platform/platform.h"

enum {
    IN_BUFS = 4,
    IN_CAP = 2097152, // bytes per input buffer
    OUT_BUFS = 8,
    MAX_MOVIES = 16,
    VPX_THREADS = 4,
    // The largest picture a decoder is configured for; larger ones are refused rather than
    // given eight output frames of up to 400 MB.
    MOVIE_SIZE_MAX = 4096,
    // The most events one delivery gathers: every kind of every decoder.
    MOVIE_SIGNALS_MAX = 64,
};

// Statuses of the decoder's entries.
enum : uint32_t {
    ST_OK = 0,
    ST_ERROR = 0x1000,          // bad index or range, wrong state, decode error
    ST_NULL = 0x100B,           // a required pointer argument is null
    ST_NO_OUTPUT = 0x100E,      // no decoded picture is ready
    ST_NO_INPUT = 0x1011,       // no input buffer is free
    ST_UNSUPPORTED = 0x2001,    // output format or stream description not supported
    ST_NOT_CONFIGURED = 0x2002, // Start before a successful Configure
};

// An input sent for decoding.
typedef struct Pending {
    int index;
    int offset;
    int size;
    int64_t time; // µs
    unsigned flags;
} Pending;

// A decoded picture (or an end-of-stream marker) in an output frame.
typedef struct Ready {
    int index;
    unsigned flags;
    int64_t time; // µs
} Ready;

// One host decoder. mu guards every field from guest to gen; the worker decodes outside it
// while busy, and gen tells it whether what it decoded is still wanted.
typedef struct Movie {
    uint64_t guest; // the game's movie::Decoder object; the look-up key
    int format;     // output format given to the constructor
    int configured;
    int started;
    int w, h;
    int eos_in;      // the worker took the end-of-stream input
    int format_sent; // the format event was owed for the first picture
    int last_error;  // ST_OK or ST_ERROR
    uint64_t events; // the game's movie::DecoderEvents record, 0 = none
    vpx_codec_ctx_t vpx;
    int vpx_live;
    uint8_t *in[IN_BUFS]; // guest-visible input buffers of IN_CAP bytes
    int in_free[IN_BUFS], nin_free;
    Pending pending[IN_BUFS];
    int npending;
    uint8_t *out[OUT_BUFS]; // one NV12 picture each
    int out_bytes[OUT_BUFS];
    int out_held[OUT_BUFS]; // being written, queued, or held by the game
    Ready decoded[OUT_BUFS];
    int ndecoded;
    Ready ready[OUT_BUFS];
    int nready;
    unsigned owed; // events owed to the game: bit n for event kind n
    uint64_t t0;   // clock time of the first handed picture; 0 = no time origin
    int64_t pts0;  // its timestamp
    MovieStats st;
    PlatMutex mu;
    PlatCond work; // wakes the worker
    PlatCond idle; // the worker finished a job
    PlatThread *thread;
    int busy;
    int quit;
    uint64_t gen;
} Movie;

// Bytes of an NV12 picture: the luma plane and the interleaved chroma plane of half height.
static inline int movie_frame_bytes(int w, int h)
{
    return w * h + 2 * (w / 2) * (h / 2);
}

static inline double movie_ms(uint64_t ns)
{
    return (double)ns / 1e6;
}

// The average decode time of a decoder's pictures in milliseconds, 0 before the first.
static inline double movie_ms_per_frame(const MovieStats *st)
{
    return st->frames ? movie_ms(st->decode_ns) / (double)st->frames : 0;
}

static inline void movie_owe(Movie *m, int kind)
{
    m->owed |= 1u << kind;
}

// The worker thread of a decoder (argument: the record).
void movie_worker(void *arg);
// 1 when the worker can take a job now: started, libvpx live, an input pending and output
// frames free for it.
int movie_job_waiting_locked(const Movie *m);
// Moves the decoded pictures whose time has come to the ready queue (all of them when pacing
// is off) and drops those that fell too far behind.
void movie_release_due_locked(Movie *m, uint64_t now);
// The movie clock in nanoseconds.
uint64_t movie_clock_now(void);
