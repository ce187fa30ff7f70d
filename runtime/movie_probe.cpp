// The movie probe (--probe-movie): plays the smallest movie of the RomFS image through the host
// decoder's movie::Decoder entries, without the game's code. A WebM reader of its own splits the
// movie into VP9 frames; fake versions of the game's helpers (events, movie::Buffer,
// movie::MediaData, the decoder vtable and destructors) stand behind the entries. It checks the
// pictures, their timestamps, the events and the decoding speed, then the pacing against
// simulated presents at 60 Hz and 15 Hz. A failed check prints "probe-movie: FAILED: " and what
// failed, and ends the probe.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/romfs.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "runtime/movie.h"
#include "runtime/platform/platform.h"

// Reads one VP9 movie out of the RomFS image and drives a single decoder object through a whole
// playback, first as fast as it goes and then against a simulated clock. movie_pick chooses the
// path, movie_read loads the file and demux turns it into a list of frame offsets, sizes and
// times; movie_play then opens, runs and closes the decoder. The decoder entries are reached
// through call, which passes arguments in the registers of one shared Cpu, and the entries call
// back into the fake functions bound by guest_fakes. Steps return 0 for success and 1 once failed
// has printed the reason, so they chain with || and stop at the first failure. The state sits in
// file-level variables, so one probe runs at a time and probe_free releases its buffers at the
// end.
enum {
    PATH_CAP = 1100,
    NAME_CAP = 1024,
    CPU_BYTES = 1024,
    CPU_ALIGN = 64,
    CODEC_CAP = 32,
    FRAMES_FIRST = 1024,
    MD_ENTRIES = 32,
    MD_KEY_CAP = 32,
    MD_TEXT_CAP = 64,
    COLOR_FORMAT_NV12 = 21,
    EMPTY_PASSES_MAX = 19999,
    QUIET_POLLS = 5000,
    PRESENTS_MAX = 100000,
    LUMA_EVERY = 30,
    LUMA_ROWS = 16,
    OPEN_READ = 1, // the console's open mode for reading
};

static const char MOVIE_PREFIX[] = "stream/movie/";
static const char MOVIE_SUFFIX[] = ".webm";
// Nanoseconds per simulated present. The lag limits further down are in microseconds, the unit of
// the movie's timestamps.
static const uint64_t PERIOD_60HZ = 16666666, PERIOD_15HZ = 66666666;
static const uint64_t CLOCK_START = 1000000000;
static const int64_t LAG_MAX_60HZ = 16667, LAG_MAX_15HZ = 100000;
static const uint64_t CALLEE_SAVED = 0x5151000000000000; // x19 holds this plus 19, ... x29

namespace
{

// A video frame of the file.
struct Frame {
    uint32_t off;  // byte offset of its data in the file
    uint32_t size; // bytes
    int64_t pts;   // µs
};

// Filled by demux: f holds n frames in file order in room for cap, and belongs to this record
// until probe_free. The codec text stays empty until the first codec element is met.
struct Track {
    Frame *f;
    int n, cap;
    int w, h;
    char codec[CODEC_CAP];
};

// The fake movie::Buffer.
struct PBuf {
    uint64_t base;
    uint64_t cap;
    int off;
    int size;
};

enum { K_INT = 1, K_STR = 2, K_RECT = 3 };

// kind tells which of i, r and s holds the value; a lookup that asks for another kind finds
// nothing.
struct PMdEntry {
    char key[MD_KEY_CAP];
    int kind;
    int i;
    int r[4];
    char s[MD_TEXT_CAP];
};

// The fake movie::MediaData.
struct PMd {
    int n;
    PMdEntry e[MD_ENTRIES];
};

} // namespace

// --- the WebM reader -----------------------------------------------------------------------------

// EBML and Matroska element IDs, with their length markers.
enum : uint32_t {
    ID_SEGMENT = 0x18538067,
    ID_INFO = 0x1549A966,
    ID_TIMECODE_SCALE = 0x2AD7B1,
    ID_TRACKS = 0x1654AE6B,
    ID_TRACK_ENTRY = 0xAE,
    ID_TRACK_NUMBER = 0xD7,
    ID_CODEC_ID = 0x86,
    ID_VIDEO = 0xE0,
    ID_PIXEL_WIDTH = 0xB0,
    ID_PIXEL_HEIGHT = 0xBA,
    ID_CLUSTER = 0x1F43B675,
    ID_TIMECODE = 0xE7,
    ID_BLOCK_GROUP = 0xA0,
    ID_BLOCK = 0xA1,
    ID_SIMPLE_BLOCK = 0xA3,
};

enum { LACING_BITS = 0x06 };

namespace
{

// What the reader remembers between elements. A block carries only a track number and a time
// relative to its cluster, so the scale, the video track and the cluster time must have been read
// before it.
struct Demux {
    const uint8_t *data;
    size_t size;
    Track *t;
    uint64_t scale; // ns per timecode tick
    uint64_t track; // the current TrackEntry's number
    uint64_t video; // the video track's number, 0 = none yet
    uint64_t cluster_time;
    int in_cluster;
};

} // namespace

// An EBML variable-length integer at p (at most end - p bytes): its byte length, 0 when the
// first byte is 0 or the number is cut; the value with the length marker kept or removed.
static int vint(const uint8_t *p, const uint8_t *end, int keep_marker, uint64_t *value)
{
    if (p >= end || !*p)
        return 0;
    // The count of leading zero bits in the first byte gives the length: 0x80 has 24 of them in 32
    // bits, so 1 byte; 0x40 has 25, so 2 bytes; 0x01 has 31, so 8 bytes.
    int len = __builtin_clz((unsigned)*p) - 23;
    if (end - p < len)
        return 0;
    // The mask drops the marker bit and keeps the value bits: for the bytes 40 02 the length is 2,
    // the mask 0x3F, and the value 2. Element IDs keep the marker because the ID constants include
    // it.
    uint64_t v = keep_marker ? *p : *p & (0xFFu >> len);
    for (int i = 1; i < len; i++)
        v = v << 8 | p[i];
    *value = v;
    return len;
}

// Big-endian number of up to 8 bytes. A size of 0 gives 0, and bytes after the eighth are ignored.
static uint64_t unsigned_of(const uint8_t *p, uint64_t size)
{
    uint64_t v = 0;
    for (uint64_t i = 0; i < size && i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// The containers on the way to the wanted fields. Any other element is passed over by its length,
// so a container left out of this list hides all its children from element.
static int entered(uint64_t id)
{
    return id == ID_SEGMENT || id == ID_INFO || id == ID_TRACKS || id == ID_TRACK_ENTRY ||
           id == ID_VIDEO || id == ID_CLUSTER || id == ID_BLOCK_GROUP;
}

// Appends a frame, doubling the room when it is full: 1024, 2048, 4096 and so on. Returns NULL, or
// the error text.
static const char *frame_add(Track *t, const Frame &f)
{
    if (t->n == t->cap) {
        int cap = t->cap ? t->cap * 2 : FRAMES_FIRST;
        // The result goes into a separate variable because a failed realloc leaves the old list
        // allocated; t->f must still point at it for probe_free.
        Frame *grown = (Frame *)realloc(t->f, sizeof(Frame) * (size_t)cap);
        if (!grown)
            return "frame list allocation";
        t->f = grown;
        t->cap = cap;
    }
    t->f[t->n++] = f;
    return NULL;
}

// A block is the track number as a variable-length integer, a signed 16-bit time, a flags byte and
// then the frame's data. Blocks of other tracks are skipped without error.
static const char *block(Demux *d, const uint8_t *p, uint64_t size)
{
    uint64_t track = 0;
    int len = vint(p, p + size, 0, &track);
    // The 3 bytes are the time and the flags. This test must come before p[len] to p[len + 2] are
    // read.
    if (!d->in_cluster || !size || !len || size < (uint64_t)len + 3)
        return "bad block";
    if (track != d->video)
        return NULL;
    // Lacing packs several frames into one block behind a size table. The reader takes everything
    // after the flags as one frame, so it refuses such blocks.
    if (p[len + 2] & LACING_BITS)
        return "laced video block";
    // The time is signed, so a block may lie before its cluster's time: with cluster time 5000 and
    // the bytes FF F6 (-10) the frame is at tick 4990, which at 1000000 ns per tick is 4990000 µs.
    // The 128-bit type keeps the product with the scale from overflowing and lets it be negative.
    int16_t relative = (int16_t)(p[len] << 8 | p[len + 1]);
    __int128 ticks = (__int128)d->cluster_time + relative;
    Frame f = {(uint32_t)(p + len + 3 - d->data), (uint32_t)(size - (uint64_t)len - 3),
               (int64_t)(ticks * d->scale / 1000)};
    return frame_add(d->t, f);
}

// Handles one element that has no children of interest. The payload at p is already known to lie
// inside the file; IDs that are not listed are ignored.
static const char *element(Demux *d, uint64_t id, const uint8_t *p, uint64_t size)
{
    switch (id) {
    case ID_TIMECODE_SCALE:
        d->scale = unsigned_of(p, size);
        return NULL;
    case ID_TRACK_NUMBER:
        d->track = unsigned_of(p, size);
        return NULL;
    case ID_CODEC_ID:
        // The first track with a codec text becomes the one whose blocks are kept, and later
        // tracks leave it alone. It takes the number from d->track, so the track number has to
        // precede the codec within the entry.
        if (size < CODEC_CAP && !d->t->codec[0]) {
            memcpy(d->t->codec, p, size);
            d->t->codec[size] = 0;
            d->video = d->track;
        }
        return NULL;
    case ID_PIXEL_WIDTH:
        d->t->w = (int)unsigned_of(p, size);
        return NULL;
    case ID_PIXEL_HEIGHT:
        d->t->h = (int)unsigned_of(p, size);
        return NULL;
    case ID_TIMECODE:
        d->cluster_time = unsigned_of(p, size);
        return NULL;
    case ID_BLOCK:
    case ID_SIMPLE_BLOCK:
        return block(d, p, size);
    default:
        return NULL;
    }
}

// Reads the file as one run of elements: the elements that hold others are entered in place,
// so their children follow in the same run. NULL, or the error text.
static const char *demux(const uint8_t *data, size_t size, Track *t)
{
    // The scale starts at 1000000 ns, one millisecond per tick, which is the format's default for
    // files that leave the element out.
    Demux d = {data, size, t, 1000000, 0, 0, 0, 0};
    const uint8_t *p = data, *end = data + size;
    while (p < end) {
        uint64_t id = 0, length = 0;
        int id_len = vint(p, end, 1, &id);
        int size_len = id_len ? vint(p + id_len, end, 0, &length) : 0;
        if (!size_len)
            return "bad element header";
        p += id_len + size_len;
        if (entered(id)) {
            // Set at the first cluster and kept from then on; it lets block refuse data that comes
            // before any cluster time can be known.
            if (id == ID_CLUSTER)
                d.in_cluster = 1;
            // Only the header is stepped over, and the container's length is not looked at. A
            // segment or cluster of unknown length therefore reads like any other.
            continue;
        }
        // A length whose value bits are all ones means unknown: for a 1-byte length that is (1 <<
        // 7) - 1 = 127. An element that is not entered needs a real length, since there is no
        // other way to find its end.
        int unknown = length == (1ull << (7 * size_len)) - 1;
        if (unknown || length > (uint64_t)(end - p))
            return "element past the end of the file";
        if (const char *error = element(&d, id, p, length))
            return error;
        p += length;
    }
    return NULL;
}

// --- the fake guest functions --------------------------------------------------------------------

static int g_d0, g_d2; // calls of the fake destructors; atomic

// Guest addresses are host addresses here, so the conversion is a plain cast; addr is the way
// back.
template <typename T>
static T *at(uint64_t guest)
{
    return (T *)(uintptr_t)guest;
}

static uint64_t addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// The probe's events are plain int counters, so signalling one adds 1 to it and the number of
// signals can be checked later. The addresses come from the events record filled in decoder_open.
static void fake_signal_event(Cpu *c)
{
    __atomic_add_fetch(at<int>(c->x[0]), 1, __ATOMIC_ACQ_REL);
}

static void fake_set_range(Cpu *c)
{
    at<PBuf>(c->x[0])->off = (int)c->x[1];
    at<PBuf>(c->x[0])->size = (int)c->x[2];
}

static void fake_set_data(Cpu *c)
{
    at<PBuf>(c->x[0])->base = c->x[1];
    at<PBuf>(c->x[0])->cap = c->x[2];
}

static void fake_base(Cpu *c)
{
    c->x[0] = at<PBuf>(c->x[0])->base;
}

static void fake_capacity(Cpu *c)
{
    c->x[0] = at<PBuf>(c->x[0])->cap;
}

// The first entry with this key decides: if it holds another kind the answer is NULL, as if the
// key were missing.
static PMdEntry *md_find(PMd *md, const char *key, int kind)
{
    for (int i = 0; i < md->n; i++)
        if (!strcmp(md->e[i].key, key))
            return md->e[i].kind == kind ? &md->e[i] : NULL;
    return NULL;
}

// The entry of key, added when missing and there is room; NULL otherwise.
static PMdEntry *md_entry(PMd *md, const char *key, int kind)
{
    for (int i = 0; i < md->n; i++) {
        if (!strcmp(md->e[i].key, key)) {
            // An existing key takes the new kind, so setting it again with another type replaces
            // the value instead of adding a second entry.
            md->e[i].kind = kind;
            return &md->e[i];
        }
    }
    // A full table or a key of 32 or more characters gives NULL, and the setters then drop the
    // value. The reader sees that as a missing key.
    if (md->n == MD_ENTRIES || strlen(key) >= MD_KEY_CAP)
        return NULL;
    PMdEntry *e = &md->e[md->n++];
    memset(e, 0, sizeof *e);
    snprintf(e->key, sizeof e->key, "%s", key);
    e->kind = kind;
    return e;
}

// x0 is the record on entry and the found flag on return. The caller's variable is written only
// when the key exists with the right kind.
static void fake_find_int32(Cpu *c)
{
    const PMdEntry *e = md_find(at<PMd>(c->x[0]), at<const char>(c->x[1]), K_INT);
    if (e)
        *at<int>(c->x[2]) = e->i;
    c->x[0] = e != NULL;
}

static void fake_find_string(Cpu *c)
{
    const PMdEntry *e = md_find(at<PMd>(c->x[0]), at<const char>(c->x[1]), K_STR);
    // Hands out a pointer into the entry itself, so it is valid only as long as the record lives
    // and the text is not set again.
    if (e)
        *at<const char *>(c->x[2]) = e->s;
    c->x[0] = e != NULL;
}

static void fake_set_int32(Cpu *c)
{
    if (PMdEntry *e = md_entry(at<PMd>(c->x[0]), at<const char>(c->x[1]), K_INT))
        e->i = (int)c->x[2];
}

static void fake_set_rect(Cpu *c)
{
    if (PMdEntry *e = md_entry(at<PMd>(c->x[0]), at<const char>(c->x[1]), K_RECT))
        for (int i = 0; i < 4; i++)
            e->r[i] = (int)c->x[2 + i];
}

static void fake_set_string(Cpu *c)
{
    PMdEntry *e = md_entry(at<PMd>(c->x[0]), at<const char>(c->x[1]), K_STR);
    if (!e)
        return;
    const char *text = at<const char>(c->x[2]);
    // Longer texts are cut to 63 characters, which leaves room for the closing zero.
    size_t n = strnlen(text, sizeof e->s - 1);
    memcpy(e->s, text, n);
    e->s[n] = 0;
}

// Its address stands in for the vtable pointer that the constructor stores in the object. Only the
// value is compared, so a call through it ends the run.
static void fake_vtable(Cpu *)
{
    rt_fatal("probe-movie: the decoder vtable was called");
}

// Counts the calls that reach the game's deleting destructor; decoder_close expects exactly one.
static void fake_d0(Cpu *)
{
    __atomic_add_fetch(&g_d0, 1, __ATOMIC_ACQ_REL);
}

static void fake_d2(Cpu *)
{
    __atomic_add_fetch(&g_d2, 1, __ATOMIC_ACQ_REL);
}

// A missing key or a value of another kind reads as -1, which no width, stride or offset can
// equal, so the comparisons in the callers fail without a separate test.
static int md_int(const PMd *md, const char *key)
{
    const PMdEntry *e = md_find(const_cast<PMd *>(md), key, K_INT);
    return e ? e->i : -1;
}

// --- the probe's state ---------------------------------------------------------------------------

static GuestFn E[MOVIE_ENTRIES];
static Cpu *C;
static uint64_t fake_now;
static const char *clobbered; // the first entry that changed a callee-saved register or sp

// The fake movie::Decoder; the counters of the input, output, format and error events
// signalled; the fake movie::DecoderEvents, pointers to those counters.
static uint64_t object[2];
// These are never reset, so the check for exactly one format event has to happen before the paced
// runs decode the movie again.
static int counters[MOVIE_EVENT_KINDS];
static uint64_t events[MOVIE_EVENT_KINDS];
static MovieGuest fakes; // the guest addresses of the fake functions

// Whole-run buffers, reachable until the probe frees them.
static uint8_t *file;
static Track track;
static uint8_t *picture;

static uint64_t fake_clock(void)
{
    return fake_now;
}

__attribute__((format(printf, 1, 2))) static int failed(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("probe-movie: FAILED: %s\n", text);
    return 1;
}

// Runs an entry as lifted code would, with the arguments in x0 upwards; returns x0.
static uint64_t call(int entry, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                     uint64_t a4 = 0, uint64_t a5 = 0)
{
    const uint64_t args[6] = {a0, a1, a2, a3, a4, a5};
    // Fills x0 to x5 each time, with 0 for arguments not given, so nothing left from the previous
    // call is taken for an argument.
    memcpy(C->x, args, sizeof args);
    // Each register gets its own value, for example x19 = 0x5151000000000013, so that two swapped
    // registers are noticed as well as an overwritten one.
    for (int r = 19; r <= 29; r++)
        C->x[r] = CALLEE_SAVED + (uint64_t)r;
    C->sp = CALLEE_SAVED;
    E[entry](C);
    // Only the first offender is kept and the run goes on; decoder_close reports it after the last
    // entry has been called.
    for (int r = 19; r <= 29; r++)
        if (C->x[r] != CALLEE_SAVED + (uint64_t)r && !clobbered)
            clobbered = movie_symbols[entry];
    if (C->sp != CALLEE_SAVED && !clobbered)
        clobbered = movie_symbols[entry];
    return C->x[0];
}

// --- the image and the movie ---------------------------------------------------------------------

static int movie_pick(char *name, uint64_t *size, int *candidates)
{
    const char *want = cfg_get("ZYQ_PROBE_MOVIE");
    int found = 0;
    *candidates = 0;
    for (uint64_t i = 0, n = romfs_file_count(); i < n; i++) {
        uint64_t offset = 0, bytes = 0;
        const char *path = romfs_entry(i, &offset, &bytes);
        size_t len = path ? strlen(path) : 0;
        size_t pre = sizeof MOVIE_PREFIX - 1, suf = sizeof MOVIE_SUFFIX - 1;
        // The length test comes first because the suffix is compared at len - suf. Prefix and
        // suffix must not overlap, so paths under 13 + 5 = 18 characters are out, as are those too
        // long for name.
        if (len < pre + suf || strncmp(path, MOVIE_PREFIX, pre) ||
            strcmp(path + len - suf, MOVIE_SUFFIX) || len >= NAME_CAP)
            continue;
        ++*candidates;
        // With ZYQ_PROBE_MOVIE set the first path that contains its text wins; otherwise the
        // smallest file does, and the earlier one on a tie. candidates counts the movies either
        // way, so the skip message can tell a bad filter from an image without movies.
        int better = want ? !found && strstr(path, want) : !found || bytes < *size;
        if (better) {
            memcpy(name, path, len + 1);
            *size = bytes;
            found = 1;
        }
    }
    return found;
}

// Loads the whole movie into memory, since the frames are kept as offsets into it. The handle is
// closed on every way out; the buffer stays in file for probe_free, also after a failure.
static int movie_read(const char *name)
{
    if (romfs_mount("probe") != ROMFS_OK)
        return failed("RomFS mount");
    char path[PATH_CAP];
    snprintf(path, sizeof path, "probe:/%s", name);
    uint64_t handle = 0;
    int64_t size = 0;
    if (romfs_open(&handle, path, OPEN_READ) != ROMFS_OK)
        return failed("open %s", path);
    if (romfs_size(&size, handle) != ROMFS_OK || size <= 0) {
        romfs_close(handle);
        return failed("open %s", path);
    }
    file = (uint8_t *)malloc((size_t)size);
    if (!file) {
        romfs_close(handle);
        return failed("file buffer");
    }
    uint64_t got = 0;
    uint32_t st = romfs_read(&got, handle, 0, file, (uint64_t)size);
    romfs_close(handle);
    if (st != ROMFS_OK || got != (uint64_t)size)
        return failed("read %s", path);
    if (const char *error = demux(file, (size_t)size, &track))
        return failed("WebM: %s", error);
    // Later steps rely on this: the sizes of the picture buffer come from w and h, and feed and
    // the span computations read the last frame, so there must be at least one.
    if (track.w < 1 || track.h < 1 || track.n < 1 || strcmp(track.codec, "V_VP9"))
        return failed("WebM: codec %s, %d frames, %dx%d", track.codec, track.n, track.w, track.h);
    printf("probe-movie: WebM %s %dx%d, %d frames, %.2f s, first PTS %lld us\n", track.codec,
           track.w, track.h, track.n, (double)(track.f[track.n - 1].pts - track.f[0].pts) / 1e6,
           (long long)track.f[0].pts);
    return 0;
}

// --- the decoder on the fakes --------------------------------------------------------------------

static int guest_fakes(void)
{
    MovieGuest &g = fakes;
    g.signal_event = hostfn_register("probe nn::os::SignalEvent", fake_signal_event);
    g.buf_set_range = hostfn_register("probe movie::Buffer::SetRange", fake_set_range);
    g.buf_set_data = hostfn_register("probe movie::Buffer::SetDataAndCapacity", fake_set_data);
    g.buf_base = hostfn_register("probe movie::Buffer::Base", fake_base);
    g.buf_capacity = hostfn_register("probe movie::Buffer::Capacity", fake_capacity);
    g.md_find_int32 = hostfn_register("probe movie::MediaData::FindInt32", fake_find_int32);
    g.md_find_string = hostfn_register("probe movie::MediaData::FindString", fake_find_string);
    g.md_set_int32 = hostfn_register("probe movie::MediaData::SetInt32", fake_set_int32);
    g.md_set_rect = hostfn_register("probe movie::MediaData::SetRect", fake_set_rect);
    g.md_set_string = hostfn_register("probe movie::MediaData::SetString", fake_set_string);
    g.vptr = hostfn_register("probe movie::Decoder vtable", fake_vtable);
    g.orig[MOVIE_D0] = hostfn_register("probe movie::Decoder::~Decoder D0", fake_d0);
    g.orig[MOVIE_D2] = hostfn_register("probe movie::Decoder::~Decoder D2", fake_d2);
    for (int i = 0; i < MOVIE_ENTRIES; i++) {
        E[i] = hostfn_override(movie_symbols[i]);
        if (!E[i])
            return failed("no override for %s", movie_symbols[i]);
    }
    // All fakes are registered and all entries looked up before the seal, and the record is bound
    // before decoder_open makes the first call into the decoder.
    hostfn_seal();
    movie_set_guest(&g);
    // The state is allocated by size and alignment, so CPU_BYTES must cover the whole Cpu. It has
    // to go back through plat_aligned_free, not free.
    C = (Cpu *)plat_aligned_alloc(CPU_BYTES, CPU_ALIGN);
    if (!C)
        return failed("Cpu allocation");
    memset(C, 0, CPU_BYTES);
    return 0;
}

// Goes through rt_call like the decoder's own calls to the helpers, with the value sign-extended
// to the full register.
static void md_set(PMd *md, const char *key, int value)
{
    rt_call(C, fakes.md_set_int32, 3, addr(md), addr(key), (uint64_t)(int64_t)value);
}

static int decoder_open(void)
{
    static PMd md;
    rt_call(C, fakes.md_set_string, 3, addr(&md), addr("mime"), addr("video/x-vnd.on2.vp9"));
    md_set(&md, "width", track.w);
    md_set(&md, "height", track.h);
    call(MOVIE_CTOR, addr(object), MOVIE_TYPE_VP9, MOVIE_FORMAT_NV12);
    // Word 0 must hold the vtable pointer from the bound record and word 1 must be set by the
    // constructor. decoder_close looks at word 1 again and expects it to be zero.
    if (object[0] != fakes.vptr || !object[1])
        return failed("constructor: object holds %#llx %#llx", (unsigned long long)object[0],
                      (unsigned long long)object[1]);
    for (int i = 0; i < MOVIE_EVENT_KINDS; i++)
        events[i] = addr(&counters[i]);
    if (call(MOVIE_REGISTER_EVENTS, addr(object), addr(events)))
        return failed("RegisterClientEvents");
    if (call(MOVIE_CONFIGURE, addr(object), addr(&md)))
        return failed("Configure");
    return 0;
}

// Checks the size and layout announced before any picture exists, then starts the decoder, so it
// must follow decoder_open and precede the first feed.
static int decoder_describes_output(void)
{
    // NV12 takes one byte of luma per pixel and half as much chroma: 1920 x 1080 gives 2073600 +
    // 1036800 = 3110400 bytes. The chroma starts right after the luma, at w * h.
    int want = track.w * track.h * 3 / 2;
    int size = 0, count = 0;
    if (call(MOVIE_GET_OUTPUT_SIZE, addr(object), addr(&size), addr(&count)) || size != want ||
        count != 1)
        return failed("GetOutputBufferSize %d x %d, want %d", size, count, want);
    static PMd md;
    if (call(MOVIE_GET_OUTPUT_FORMAT, addr(object), addr(&md)))
        return failed("GetOutputFormat");
    int w = md_int(&md, "width"), h = md_int(&md, "height"), stride = md_int(&md, "stride");
    int colour = md_int(&md, "color-format");
    if (w != track.w || h != track.h || stride != w || colour != COLOR_FORMAT_NV12 ||
        md_int(&md, "nv12-uv-offset") != w * h)
        return failed("output format %d x %d stride %d colour %d", w, h, stride, colour);
    if (call(MOVIE_START, addr(object)))
        return failed("Start");
    return 0;
}

// Sends frames until limit are sent or no input buffer is free, then the end of stream.
static int feed(int *sent, int limit, int *eos_sent)
{
    while (*sent < limit) {
        int index = -1, count = 0;
        // A nonzero result means no input buffer is free, which is normal. *sent keeps the
        // position, and the caller tries again after taking outputs.
        if (call(MOVIE_ACQUIRE_INPUT, addr(object), addr(&index), addr(&count)))
            return 0;
        PBuf in = {};
        if (call(MOVIE_GET_INPUT, addr(object), (uint64_t)(int64_t)index, addr(&in)) || !in.base)
            return failed("GetInputBuffer(%d)", index);
        const Frame &f = track.f[*sent];
        if (in.cap < f.size)
            return failed("input buffer of %llu bytes for a %u-byte frame",
                          (unsigned long long)in.cap, f.size);
        memcpy(at<uint8_t>(in.base), file + f.off, f.size);
        if (call(MOVIE_SEND_INPUT, addr(object), (uint64_t)(int64_t)index, 0, f.size,
                 (uint64_t)f.pts, 0))
            return failed("SendInputBufferForDecode frame %d", *sent);
        ++*sent;
    }
    // Reached only when all frames are in. Without a free buffer *eos_sent stays 0, so the marker
    // is tried again at the next call and goes in exactly once.
    if (*eos_sent)
        return 0;
    int index = -1, count = 0;
    if (call(MOVIE_ACQUIRE_INPUT, addr(object), addr(&index), addr(&count)))
        return 0;
    // The marker is an empty input with the last frame's timestamp. It reads entry *sent - 1, so
    // limit must be at least 1.
    if (call(MOVIE_SEND_INPUT, addr(object), (uint64_t)(int64_t)index, 0, 0,
             (uint64_t)track.f[*sent - 1].pts, MOVIE_FLAG_EOS))
        return failed("end of stream input");
    *eos_sent = 1;
    return 0;
}

// One output taken from the decoder.
namespace
{

struct Output {
    int index;
    int64_t time;
    unsigned flags;
};

} // namespace

// Turns the entry's 0 for success into 1, so it can drive a while loop. Each output taken, the
// end-of-stream marker included, must go back through output_release.
static int output_take(Output *o)
{
    int count = 0;
    return !call(MOVIE_ACQUIRE_OUTPUT, addr(object), addr(&o->index), addr(&o->time),
                 addr(&o->flags), addr(&count));
}

static int output_release(const Output *o)
{
    if (call(MOVIE_RELEASE_OUTPUT, addr(object), (uint64_t)(int64_t)o->index))
        return failed("ReleaseOutputBufferIndex(%d)", o->index);
    return 0;
}

// --- the unpaced run -----------------------------------------------------------------------------

static void save_ppm(const char *path, const uint8_t *nv12, int w, int h)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        printf("probe-movie: cannot write %s\n", path);
        return;
    }
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    const uint8_t *uv = nv12 + (size_t)w * h;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // A 2 x 2 block of pixels shares one chroma pair: pixel (5, 3) uses chroma row 1 and
            // the bytes at columns 4 and 5.
            const uint8_t *pair = uv + (size_t)(y / 2) * w + (x & ~1);
            // Converts limited-range BT.709 to RGB: luma 16 becomes 0 and luma 235 becomes 219 *
            // 1.164 = 254.9. Values outside 0 to 255 are clamped when written.
            double luma = (nv12[(size_t)y * w + x] - 16) * 1.164, u = pair[0] - 128.0,
                   v = pair[1] - 128.0;
            double rgb[3] = {luma + 1.793 * v, luma - 0.213 * u - 0.533 * v, luma + 2.112 * u};
            for (double c : rgb)
                fputc(c < 0 ? 0 : c > 255 ? 255 : (int)c, f);
        }
    }
    // The stream's error flag is read before the close, and the close counts too because buffered
    // bytes may fail only then. The &= makes sure fclose runs in either case.
    int ok = !ferror(f);
    ok &= fclose(f) == 0;
    if (ok)
        printf("probe-movie: middle frame written to %s\n", path);
    else
        printf("probe-movie: cannot write %s\n", path);
}

// Average luma of the 16 rows around the middle, over the full width: for a height of 1080 those
// are rows 532 to 547.
static double centre_luma(const uint8_t *nv12, int w, int h)
{
    uint64_t sum = 0;
    for (int y = h / 2 - LUMA_ROWS / 2; y < h / 2 + LUMA_ROWS / 2; y++)
        for (int x = 0; x < w; x++)
            sum += nv12[(size_t)y * w + x];
    return (double)sum / ((double)w * (double)LUMA_ROWS);
}

namespace
{

struct Unpaced {
    int out;       // pictures taken
    int sent;      // frames sent
    int format_ok; // the first picture's description is the NV12 frame's
    double luma_lo, luma_hi;
};

} // namespace

static int picture_check(Unpaced *u, const Output *o)
{
    int k = u->out, want = track.w * track.h * 3 / 2;
    // Must come before track.f[k] is read, since a decoder that gives too many pictures would run
    // past the list.
    if (k >= track.n)
        return failed("%d frames out of %d in", k + 1, track.n);
    PBuf pb = {addr(picture), (uint64_t)want, 0, 0};
    // The first picture is fetched with its format description and the others without, so both
    // entries are exercised. pb names the probe's own buffer as the destination, and the checks
    // below read the picture from there.
    if (k == 0) {
        static PMd md;
        if (call(MOVIE_GET_OUTPUT_MD, addr(object), (uint64_t)(int64_t)o->index, addr(&pb),
                 addr(&md)))
            return failed("GetOutputBuffer with format");
        int width = md_int(&md, "width");
        u->format_ok = width == track.w && md_int(&md, "nv12-uv-stride") == width;
    } else if (call(MOVIE_GET_OUTPUT, addr(object), (uint64_t)(int64_t)o->index, addr(&pb))) {
        return failed("GetOutputBuffer");
    }
    if (pb.off != 0 || pb.size != want)
        return failed("frame %d: output range %d+%d, want %d bytes", k, pb.off, pb.size, want);
    // Tested before the exact comparison, so that a repeated or backward timestamp gets its own
    // message.
    if (k > 0 && o->time <= track.f[k - 1].pts)
        return failed("frame %d: PTS %lld after %lld", k, (long long)o->time,
                      (long long)track.f[k - 1].pts);
    if (o->time != track.f[k].pts)
        return failed("frame %d: PTS %lld, the container says %lld", k, (long long)o->time,
                      (long long)track.f[k].pts);
    const char *shot = cfg_get("ZYQ_PROBE_MOVIE_SHOT");
    if (k == track.n / 2 && shot)
        save_ppm(shot, picture, track.w, track.h);
    if (k % LUMA_EVERY == 0) {
        double luma = centre_luma(picture, track.w, track.h);
        u->luma_lo = luma < u->luma_lo ? luma : u->luma_lo;
        u->luma_hi = luma > u->luma_hi ? luma : u->luma_hi;
    }
    u->out++;
    return 0;
}

// Takes every ready output; *eos tells whether the end-of-stream marker was among them.
static int outputs_unpaced(Unpaced *u, int *got, int *eos)
{
    Output o;
    while (output_take(&o)) {
        ++*got;
        if (o.flags & MOVIE_FLAG_EOS)
            *eos = 1;
        else if (picture_check(u, &o))
            return 1;
        if (output_release(&o))
            return 1;
    }
    return 0;
}

static int run_unpaced(Unpaced *u)
{
    movie_set_pace(0);
    picture = (uint8_t *)malloc((size_t)track.w * track.h * 3 / 2);
    if (!picture)
        return failed("frame buffer");
    int eos_sent = 0, empty = 0;
    if (feed(&u->sent, track.n, &eos_sent))
        return 1;
    // Each pass hands over what is decoded, takes it, and then refills the inputs. Reaching the
    // marker ends the run even if pictures are missing; unpaced_checks compares the counts
    // afterwards.
    for (;;) {
        movie_tick(C);
        int got = 0, eos = 0;
        if (outputs_unpaced(u, &got, &eos))
            return 1;
        if (eos)
            return 0;
        if (got) {
            // The limit is on passes in a row without output, so any output starts it afresh. With
            // 1 ms of sleep per pass, 20000 empty passes make about 20 s.
            empty = 0;
        } else if (empty == EMPTY_PASSES_MAX) {
            return failed("no output for 20 s (%d of %d frames out, %d in)", u->out, track.n,
                          u->sent);
        } else {
            empty++;
            plat_sleep_ms(1);
        }
        if (feed(&u->sent, track.n, &eos_sent))
            return 1;
    }
}

static int unpaced_checks(const Unpaced *u, double seconds)
{
    MovieStats st;
    if (!movie_stats(addr(object), &st))
        return failed("stats");
    if (u->out != track.n)
        return failed("%d frames out of %d in", u->out, track.n);
    // Together with the check above this makes st.frames at least 1, which the division for the
    // time per frame needs.
    if (st.frames != (uint64_t)u->out || st.errors)
        return failed("decoder counted %llu frames, %llu errors", (unsigned long long)st.frames,
                      (unsigned long long)st.errors);
    if (!u->format_ok)
        return failed("GetOutputBuffer's format does not describe the NV12 frame");
    int in = counters[MOVIE_EV_INPUT], out = counters[MOVIE_EV_OUTPUT];
    int format = counters[MOVIE_EV_FORMAT], error = counters[MOVIE_EV_ERROR];
    if (in < 1 || out < 1 || format != 1 || error)
        return failed("events: input %d output %d format %d error %d", in, out, format, error);
    // Blank means both near zero and unchanging. A movie that is black throughout still passes,
    // because limited-range black has luma 16, while a buffer of zeros does not.
    if (u->luma_hi <= 4.0 && u->luma_hi - u->luma_lo <= 1.0)
        return failed("decoded pictures look blank (centre luma %.1f-%.1f)", u->luma_lo,
                      u->luma_hi);
    // The average covers the worker's decoding only, while the frames per second also include
    // waiting and copying. The 33 ms limit below applies to the former.
    double ms = (double)st.decode_ns / 1e6 / (double)st.frames;
    printf("probe-movie: unpaced: %d frames, %dx%d NV12, PTS in order, events input %d output %d "
           "format %d; centre luma %.1f-%.1f\n",
           u->out, track.w, track.h, in, out, format, u->luma_lo, u->luma_hi);
    printf("probe-movie: decode %.2f ms per frame (max %.2f ms) on the worker; %.1f frames/s "
           "through the API\n",
           ms, (double)st.max_ns / 1e6, (double)u->out / seconds);
    if (ms >= 33.0)
        return failed("decoding is slower than 30 fps (%.2f ms per frame)", ms);
    return 0;
}

// --- the paced runs ------------------------------------------------------------------------------

namespace
{

struct Paced {
    int shown;
    int presents;
    int most; // the most pictures handed at one present
    int64_t worst_lag;
    int have_base;
    int64_t base_time;
    uint64_t base_clock;
};

} // namespace

static int outputs_paced(Paced *p, int *end)
{
    int handed = 0;
    Output o;
    while (output_take(&o)) {
        if (o.flags & MOVIE_FLAG_EOS) {
            *end = 1;
        } else {
            // The first picture ties the movie's time to the fake clock, and every later one is
            // measured against that pair.
            if (!p->have_base) {
                p->have_base = 1;
                p->base_time = o.time;
                p->base_clock = fake_now;
            }
            // Elapsed clock time in µs minus movie time: a picture at 33333 µs after the first,
            // taken two 60 Hz presents later, has 33333332 / 1000 - 33333 = 0; one present later
            // still it has a lag of 16666. Negative means it came too early.
            int64_t lag = p->base_time + (int64_t)((fake_now - p->base_clock) / 1000) - o.time;
            if (lag < 0)
                return failed("frame at %lld us handed over %lld us early", (long long)o.time,
                              (long long)-lag);
            p->worst_lag = lag > p->worst_lag ? lag : p->worst_lag;
            p->shown++;
            handed++;
        }
        if (output_release(&o))
            return 1;
    }
    p->most = handed > p->most ? handed : p->most;
    return 0;
}

// Plays the first limit frames again from the start, a present every period of the fake clock.
static int run_paced(int limit, uint64_t period, Paced *p)
{
    // The decoder has seen the end of the stream by now, so it is flushed before the same frames
    // are sent again from the first.
    if (call(MOVIE_FLUSH, addr(object)))
        return failed("Flush");
    movie_set_pace(1);
    memset(p, 0, sizeof *p);
    int sent = 0, eos_sent = 0, end = 0;
    while (!end) {
        if (p->presents == PRESENTS_MAX)
            return failed("paced run did not end");
        if (feed(&sent, limit, &eos_sent))
            return 1;
        int polls = 0;
        // The fake clock moves only here, while the worker runs in real time. Waiting until it is
        // idle makes the result depend on the timestamps and not on the speed of the host; about 5
        // s without rest counts as a stall.
        while (!movie_quiet(addr(object))) {
            if (++polls > QUIET_POLLS)
                return failed("decoder stalled");
            plat_sleep_ms(1);
        }
        // The clock advances before the tick, so the tick and the lag computed in outputs_paced
        // see the same time.
        fake_now += period;
        p->presents++;
        movie_tick(C);
        if (outputs_paced(p, &end))
            return 1;
    }
    return 0;
}

static int min_int(int a, int b)
{
    return a < b ? a : b;
}

// A paced run of the first limit frames (at most max) and the pictures it dropped.
static int paced_counted(int max, uint64_t period, Paced *p, int *limit,
                         unsigned long long *dropped)
{
    // The counters run on for the life of the decoder, so the pictures dropped in this run are the
    // difference of two readings.
    MovieStats before, after;
    if (!movie_stats(addr(object), &before))
        return failed("stats");
    *limit = min_int(track.n, max);
    if (run_paced(*limit, period, p))
        return 1;
    if (!movie_stats(addr(object), &after))
        return failed("stats");
    *dropped = after.dropped - before.dropped;
    return 0;
}

static int paced_60hz(void)
{
    Paced p;
    int limit = 0;
    unsigned long long dropped = 0;
    if (paced_counted(150, PERIOD_60HZ, &p, &limit, &dropped))
        return 1;
    // A display faster than the movie must show every picture, one per present, with nothing
    // dropped.
    if (p.shown != limit || p.most != 1 || dropped)
        return failed("60 Hz: %d of %d frames, up to %d per present, %llu dropped", p.shown, limit,
                      p.most, dropped);
    // The length of the movie part in 60 Hz presents. At 30 frames per second 150 frames span 149
    // / 30 * 60 = 298, so 297 to 302 presents are accepted; the slack covers the start and the end
    // marker.
    double span = (double)(track.f[limit - 1].pts - track.f[0].pts) / 1e6 * 60;
    if (p.presents < span - 1 || p.presents > span + 4)
        return failed("60 Hz: %d presents for %.1f presents of movie", p.presents, span);
    if (p.worst_lag > LAG_MAX_60HZ)
        return failed("60 Hz: a frame was shown %lld us late", (long long)p.worst_lag);
    printf("probe-movie: paced at 60 Hz: %d frames in %d presents (movie spans %.1f), at most 1 "
           "per present, worst lag %.1f ms, none dropped\n",
           p.shown, p.presents, span, (double)p.worst_lag / 1000);
    return 0;
}

static int paced_15hz(void)
{
    Paced p;
    int limit = 0;
    unsigned long long dropped = 0;
    if (paced_counted(120, PERIOD_15HZ, &p, &limit, &dropped))
        return 1;
    // Here the presents are too rare for all pictures, so some must be dropped, yet each one has
    // to be either shown or counted as dropped. At 30 frames per second about every second picture
    // goes.
    if (!dropped || p.most != 1 || p.shown + (int)dropped != limit || p.worst_lag > LAG_MAX_15HZ)
        return failed("15 Hz: %d shown, %llu dropped of %d, up to %d per present, worst lag %lld "
                      "us",
                      p.shown, dropped, limit, p.most, (long long)p.worst_lag);
    printf("probe-movie: paced at 15 Hz: %d shown, %llu dropped of %d, worst lag %.1f ms\n",
           p.shown, dropped, limit, (double)p.worst_lag / 1000);
    return 0;
}

// --- the probe -----------------------------------------------------------------------------------

static int decoder_close(void)
{
    movie_set_clock(NULL);
    if (call(MOVIE_STOP, addr(object)))
        return failed("Stop");
    call(MOVIE_D0, addr(object));
    MovieStats st;
    // After the destructor there must be no counters for the object, the game's own destructor
    // must have run once, and the object's second word must be cleared.
    if (movie_stats(addr(object), &st) || __atomic_load_n(&g_d0, __ATOMIC_ACQUIRE) != 1 ||
        object[1])
        return failed("deleting destructor left the host decoder");
    // Comes last so that it covers every entry called in the run, the destructor included.
    if (clobbered)
        return failed("%s changed a callee-saved register or sp", clobbered);
    return 0;
}

static int movie_play(void)
{
    if (guest_fakes() || decoder_open() || decoder_describes_output())
        return 1;
    // The luma range starts inverted, 255 down to 0, so the first sample sets both ends.
    Unpaced u = {0, 0, 0, 255.0, 0.0};
    uint64_t t0 = plat_now_ns();
    if (run_unpaced(&u))
        return 1;
    double seconds = (double)(plat_now_ns() - t0) / 1e9;
    if (unpaced_checks(&u, seconds))
        return 1;
    // The unpaced run is timed on the real clock; only the paced runs use the fake one. Both share
    // fake_now, which moves forward from one run to the next and never back, and decoder_close
    // restores the normal clock.
    movie_set_clock(fake_clock);
    fake_now = CLOCK_START;
    if (paced_60hz() || paced_15hz())
        return 1;
    return decoder_close();
}

// Runs after success and after failure, so some of these may never have been allocated. Clearing
// the pointers leaves nothing that refers to freed memory.
static void probe_free(void)
{
    free(file);
    free(track.f);
    free(picture);
    plat_aligned_free(C);
    file = picture = NULL;
    track = Track{};
    C = NULL;
}

// Returns 0 when the probe passes and also when it is skipped for lack of an image or a matching
// movie; a failed check gives 1.
int probe_movie(void)
{
    char image[PATH_CAP];
    const char *dir = rt_config()->romfs;
    snprintf(image, sizeof image, "%s/romfs.bin", dir ? dir : ".");
    if (!plat_file_exists(image)) {
        printf("probe-movie: skipped: no RomFS image at %s (game data absent; extract it with "
               "tools/extract.py)\n",
               image);
        return 0;
    }
    // Opens the image whose index movie_pick walks, so it has to come first. The file exists at
    // this point, so trouble reading it is a failure and not a skip.
    if (!fs_init())
        return failed("the RomFS image %s cannot be read (see the romfs: line above)", image);
    char name[NAME_CAP];
    uint64_t size = 0;
    int candidates = 0;
    if (!movie_pick(name, &size, &candidates)) {
        const char *want = cfg_get("ZYQ_PROBE_MOVIE");
        printf("probe-movie: skipped: no stream/movie/*.webm%s%s in the RomFS index (%d movies)\n",
               want ? " matching " : "", want ? want : "", candidates);
        return 0;
    }
    printf("probe-movie: %d movies in stream/movie/; decoding %s (%.1f MiB)\n", candidates, name,
           (double)size / 1048576);
    // The decoder is only set up once the movie has been read and its codec accepted.
    int status = movie_read(name) || movie_play();
    if (!status)
        printf("probe-movie: passed\n");
    probe_free();
    return status;
}
