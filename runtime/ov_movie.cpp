// The console's movie decoder (movie::Decoder) on the host. A decoder constructed for VP9 becomes
// a host decoder: the game feeds compressed frames through four input buffers, a worker thread
// decodes them with libvpx into eight NV12 output frames, and each present hands the pictures
// whose time has come (ov_movie_worker.cpp). The game hears of progress through its four events,
// which are signalled on the game's own threads, never on the worker. Every other decoder, and
// every decoder when ZYQ_MOVIE_HOST is "0", runs the game's own library code.
//
// The game's object keeps two words: the vtable value and, while the host decoder lives, the
// address of its record. Records are found by the object's address alone.
#include <stdlib.h>
#include <string.h>
#include <vpx/vp8dx.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/ov_movie_internal.h"

// The decoder interface this unit is written against (Debian's libvpx 1.15).
static_assert(VPX_DECODER_ABI_VERSION == 12, "libvpx decoder ABI 12");
static_assert(VP9D_SET_ROW_MT == 268, "libvpx's row-based multithreading control");

// Constant, so that the override table below is filled at link time, before any constructor runs.
constexpr const char *const movie_symbols[MOVIE_ENTRIES] = {
    "_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatE",
    "_ZN5movie7DecoderD2Ev",
    "_ZN5movie7DecoderD0Ev",
    "_ZN5movie7Decoder9ConfigureEPNS_9MediaDataE",
    "_ZN5movie7Decoder20RegisterClientEventsEPNS_13DecoderEventsE",
    "_ZN5movie7Decoder15GetOutputFormatEPNS_9MediaDataE",
    "_ZN5movie7Decoder5StartEv",
    "_ZN5movie7Decoder4StopEv",
    "_ZN5movie7Decoder5ResetEv",
    "_ZN5movie7Decoder5FlushEv",
    "_ZN5movie7Decoder23AcquireInputBufferIndexEPiS1_",
    "_ZN5movie7Decoder14GetInputBufferEiPNS_6BufferE",
    "_ZN5movie7Decoder24SendInputBufferForDecodeEiiilj",
    "_ZN5movie7Decoder24AcquireOutputBufferIndexEPiPlPjS1_",
    "_ZN5movie7Decoder15GetOutputBufferEiPNS_6BufferE",
    "_ZN5movie7Decoder19GetOutputBufferSizeEPiS1_",
    "_ZN5movie7Decoder24ReleaseOutputBufferIndexEi",
    "_ZN5movie7Decoder12GetLastErrorEv",
    "_ZN5movie7Decoder15GetOutputBufferEiPNS_6BufferEPNS_9MediaDataE",
    "_ZN5movie7Decoder21GetOutputBufferFormatEiPNS_9MediaDataE",
};

// Compared exactly by configure, so a description with any other spelling or case is refused.
static const char VP9_MIME[] = "video/x-vnd.on2.vp9";
static const char VTABLE_SYMBOL[] = "_ZTVN5movie7DecoderE";

// The color-format code of NV12 in the output description.
enum { COLOR_FORMAT_NV12 = 21 };

// Readers take no lock. They rely on the constructor having run guest_init, which returns only
// once the whole structure is filled.
static MovieGuest G;
static int g_ready;      // G is filled; atomic
static PlatMutex g_init; // around the filling of G
// A slot is NULL when free, and slots are reused, so the table has gaps and every scan covers all
// of it.
static Movie *g_movies[MAX_MOVIES];
// Lets movie_tick and movie_playing answer without touching g_lock when no host decoder exists.
static int g_count;      // live host decoders; atomic
// Taken before a decoder's own mu when both are held, as in movie_tick.
static PlatMutex g_lock; // over g_movies: shared for look-ups, exclusive for changes
static int g_host = -1;  // ZYQ_MOVIE_HOST: 1 host decoding, 0 the game's library, -1 not read

static uint64_t guest_addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// --- the game's helper functions -----------------------------------------------------------------

static const struct {
    // Pairs each symbol with the member that receives its address, so binding is one loop and a
    // new helper needs only a row here and a field.
    const char *symbol;
    uint64_t MovieGuest::*field;
} HELPERS[] = {
    {"_ZN2nn2os11SignalEventEPNS0_9EventTypeE", &MovieGuest::signal_event},
    {"_ZN5movie6Buffer8SetRangeEii", &MovieGuest::buf_set_range},
    {"_ZN5movie6Buffer18SetDataAndCapacityEPvm", &MovieGuest::buf_set_data},
    {"_ZNK5movie6Buffer4BaseEv", &MovieGuest::buf_base},
    {"_ZNK5movie6Buffer8CapacityEv", &MovieGuest::buf_capacity},
    {"_ZNK5movie9MediaData9FindInt32EPKcPi", &MovieGuest::md_find_int32},
    {"_ZNK5movie9MediaData10FindStringEPKcPS2_", &MovieGuest::md_find_string},
    {"_ZN5movie9MediaData8SetInt32EPKci", &MovieGuest::md_set_int32},
    {"_ZN5movie9MediaData7SetRectEPKciiii", &MovieGuest::md_set_rect},
    {"_ZN5movie9MediaData9SetStringEPKcS2_", &MovieGuest::md_set_string},
};

// Ends the process on a missing symbol, so code that uses a bound address needs no check of its
// own.
static uint64_t guest_symbol(const char *symbol)
{
    uint64_t a = ldr_symbol(symbol);
    if (!a)
        rt_fatal("movie: guest symbol %s is not loaded", symbol);
    return a;
}

// Runs under g_init. The addresses are gathered in a local copy and G is assigned in one go before
// the flag is raised, so a thread that sees g_ready set also sees every field.
static void guest_bind_locked(void)
{
    MovieGuest g = {};
    for (const auto &h : HELPERS)
        g.*h.field = guest_symbol(h.symbol);
    // The vtable symbol names the start of the table, where two 8-byte words (offset to top and
    // type information) precede the functions. An object's vtable pointer refers to the first
    // function, hence 16 bytes further on.
    g.vptr = guest_symbol(VTABLE_SYMBOL) + 16;
    for (int i = 0; i < MOVIE_ENTRIES; i++)
        g.orig[i] = guest_symbol(movie_symbols[i]);
    G = g;
    __atomic_exchange_n(&g_ready, 1, __ATOMIC_ACQ_REL);
}

static void guest_init(void)
{
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
        return;
    plat_mutex_lock(&g_init);
    // Checked again under the lock, because another thread may have bound the symbols while this
    // one waited.
    if (!__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
        guest_bind_locked();
    plat_mutex_unlock(&g_init);
}

// Installs addresses supplied by the caller. Raising g_ready makes a later guest_init return at
// once, so none of the symbols are looked up in the loaded game.
void movie_set_guest(const MovieGuest *guest)
{
    plat_mutex_lock(&g_init);
    G = *guest;
    __atomic_exchange_n(&g_ready, 1, __ATOMIC_ACQ_REL);
    plat_mutex_unlock(&g_init);
}

// Runs the game's own code of entry n on the caller's registers.
static void pass(Cpu *c, int n)
{
    // Binding from the loaded game leaves no zero here, but a structure given to movie_set_guest
    // may lack an entry.
    uint64_t fn = G.orig[n];
    if (!fn)
        rt_fatal("movie: no original code for %s", movie_symbols[n]);
    rt_call(c, fn, 8, c->x[0], c->x[1], c->x[2], c->x[3], c->x[4], c->x[5], c->x[6], c->x[7]);
}

// The ints are widened with their sign, so that a negative value stays negative if the game's code
// reads the full register.
static void buf_set_range(Cpu *c, uint64_t buffer, int offset, int size)
{
    rt_call(c, G.buf_set_range, 3, buffer, (uint64_t)(int64_t)offset, (uint64_t)(int64_t)size);
}

// The key is a host string whose address goes to the game's code as it is, which works because
// guest and host addresses are the same here.
static void md_set_int32(Cpu *c, uint64_t md, const char *key, int value)
{
    rt_call(c, G.md_set_int32, 3, md, guest_addr(key), (uint64_t)(int64_t)value);
}

// The description of the decoder's NV12 output for a picture of w x h.
static void set_format(Cpu *c, uint64_t md, int w, int h)
{
    rt_call(c, G.md_set_string, 3, md, guest_addr("mime"), guest_addr("video/raw"));
    md_set_int32(c, md, "width", w);
    md_set_int32(c, md, "height", h);
    md_set_int32(c, md, "stride", w);
    md_set_int32(c, md, "slice-height", h);
    md_set_int32(c, md, "color-format", COLOR_FORMAT_NV12);
    // The rectangle's right and bottom edges are inclusive: a 1280x720 picture gives 0, 0, 1279,
    // 719.
    rt_call(c, G.md_set_rect, 6, md, guest_addr("crop"), (uint64_t)0, (uint64_t)0,
            (uint64_t)(int64_t)(w - 1), (uint64_t)(int64_t)(h - 1));
    md_set_int32(c, md, "crop-width", w);
    md_set_int32(c, md, "crop-height", h);
    md_set_int32(c, md, "nv12-y-stride", w);
    md_set_int32(c, md, "nv12-uv-stride", w);
    md_set_int32(c, md, "nv12-y-offset", 0);
    // The interleaved chroma plane follows the luma plane without padding, and both rows are w
    // bytes long. For 1280x720 it starts at byte 921600.
    md_set_int32(c, md, "nv12-uv-offset", w * h);
}

// --- events --------------------------------------------------------------------------------------

// The game's event records to signal, gathered under the decoders' locks and signalled after.
typedef struct Signals {
    // Addresses of the event records themselves, copied out so that firing them needs neither the
    // decoder nor its lock.
    uint64_t event[MOVIE_SIGNALS_MAX];
    int n;
} Signals;

// Turns the owed bits into event addresses: owed = 5 means kinds 0 and 2. Several debts of one
// kind merge into one signal. The bits are cleared even when no events are registered, so such
// debts are not delivered later.
static void collect_locked(Movie *m, Signals *s)
{
    unsigned owed = m->owed;
    m->owed = 0;
    if (!m->events)
        return;
    // The game's table is read at each delivery and not copied at registration, so it has to stay
    // in place while it is registered. A zero entry means that kind is not wanted.
    const uint64_t *records = (const uint64_t *)(uintptr_t)m->events;
    for (int kind = 0; kind < MOVIE_EVENT_KINDS; kind++)
        if (owed & 1u << kind && records[kind] && s->n < MOVIE_SIGNALS_MAX)
            s->event[s->n++] = records[kind];
}

// Runs the game's code, so the callers have dropped the decoder locks by now. A signal sent under
// mu would hold up the worker and every other call for as long as that code takes.
static void fire(Cpu *c, const Signals *s)
{
    for (int i = 0; i < s->n; i++)
        rt_call(c, G.signal_event, 1, s->event[i]);
}

// Delivers the decoder's owed events and releases its lock.
static void unlock_and_fire(Cpu *c, Movie *m)
{
    // Calls that go through here also deliver what the worker has come to owe since the last
    // delivery, even if the call itself failed.
    Signals s = {};
    collect_locked(m, &s);
    plat_mutex_unlock(&m->mu);
    fire(c, &s);
}

// --- the decoder records -------------------------------------------------------------------------

static Movie *find(uint64_t obj)
{
    Movie *m = NULL;
    plat_mutex_lock_shared(&g_lock);
    for (int i = 0; i < MAX_MOVIES && !m; i++)
        if (g_movies[i] && g_movies[i]->guest == obj)
            m = g_movies[i];
    plat_mutex_unlock_shared(&g_lock);
    return m;
}

// Looks at every slot before using one, because a duplicate of the object may sit behind the first
// free slot.
static void movies_add(Movie *m)
{
    plat_mutex_lock(&g_lock);
    int free_slot = -1;
    for (int i = 0; i < MAX_MOVIES; i++) {
        if (g_movies[i] && g_movies[i]->guest == m->guest)
            rt_fatal("movie: decoder object %#llx constructed twice", (unsigned long long)m->guest);
        if (!g_movies[i] && free_slot < 0)
            free_slot = i;
    }
    if (free_slot < 0)
        rt_fatal("movie: more than %d live decoders", MAX_MOVIES);
    g_movies[free_slot] = m;
    __atomic_add_fetch(&g_count, 1, __ATOMIC_ACQ_REL);
    plat_mutex_unlock(&g_lock);
}

// Takes the decoder of obj out of the table; NULL when it has none.
static Movie *movies_remove(uint64_t obj)
{
    Movie *m = NULL;
    // Taking the lock exclusively waits out a movie_tick that is visiting the record. Once it is
    // out of the table, no later tick or lookup can reach it.
    plat_mutex_lock(&g_lock);
    for (int i = 0; i < MAX_MOVIES; i++) {
        if (g_movies[i] && g_movies[i]->guest == obj) {
            m = g_movies[i];
            g_movies[i] = NULL;
            __atomic_sub_fetch(&g_count, 1, __ATOMIC_ACQ_REL);
        }
    }
    plat_mutex_unlock(&g_lock);
    return m;
}

// The vtable word is needed because the game's constructor does not run for host decoders, yet the
// game may still make virtual calls on the object. A NULL record leaves 0 in the second word.
static void object_words(uint64_t obj, const Movie *m)
{
    uint64_t *words = (uint64_t *)(uintptr_t)obj;
    words[0] = G.vptr;
    words[1] = guest_addr(m);
}

// Hands every input buffer back to the free list and forgets all held frames, including those the
// game still has. The worker has to be idle, as it works on the same queues.
static void queues_reset_locked(Movie *m)
{
    for (int i = 0; i < IN_BUFS; i++)
        m->in_free[i] = i;
    m->nin_free = IN_BUFS;
    memset(m->out_held, 0, sizeof m->out_held);
    m->ndecoded = m->nready = m->npending = 0;
    m->eos_in = 0;
    m->t0 = 0;
}

// Makes the worker drop the job it runs and waits for it to finish, giving up the guest core
// for the wait; returns the core's token for kern_core_back once the lock is released.
static uint64_t quiesce_locked(Movie *m)
{
    uint64_t token = 0;
    // The new generation number marks the running job as outdated. The wait then releases mu,
    // which the worker needs in order to finish and clear busy.
    m->gen++;
    while (m->busy) {
        // The core is given up once, on the first pass, however often the wait wakes. If the
        // worker was idle the token stays 0.
        if (!token)
            token = kern_core_away();
        plat_cond_wait(&m->idle, &m->mu);
    }
    return token;
}

// Callers first make the worker idle or join it, since its context and buffers go away here. It
// also accepts a decoder with nothing allocated, so configure can run it unconditionally. The
// statistics, the registered events and the last error survive.
static void codec_release_locked(Movie *m)
{
    if (m->vpx_live)
        vpx_codec_destroy(&m->vpx);
    m->vpx_live = 0;
    for (int i = 0; i < IN_BUFS; i++) {
        // The size has to match the one configure allocated with.
        if (m->in[i])
            mem_kernel_free(m->in[i], IN_CAP);
        m->in[i] = NULL;
    }
    for (int i = 0; i < OUT_BUFS; i++) {
        free(m->out[i]);
        m->out[i] = NULL;
        m->out_bytes[i] = 0;
    }
    m->configured = m->started = 0;
    queues_reset_locked(m);
}

// Expects no live context. vpx_live is raised only on success, so after a failure nothing tries to
// destroy a context that was not set up.
static int vpx_open_locked(Movie *m)
{
    vpx_codec_dec_cfg_t cfg = {};
    cfg.threads = VPX_THREADS;
    cfg.w = (unsigned)m->w;
    cfg.h = (unsigned)m->h;
    if (vpx_codec_dec_init(&m->vpx, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK)
        return 0;
    // Row-based threading only affects speed, so a refusal is logged and decoding goes on without
    // it.
    vpx_codec_err_t row_mt = vpx_codec_control(&m->vpx, VP9D_SET_ROW_MT, 1);
    if (row_mt != VPX_CODEC_OK)
        rt_log("movie: libvpx refused row-based multithreading: %s",
               vpx_codec_err_to_string(row_mt));
    m->vpx_live = 1;
    return 1;
}

// --- constructor and destructors -----------------------------------------------------------------

static int host_decoding(void)
{
    // The setting is read at the first constructor call and kept from then on. Only the exact text
    // "0" turns host decoding off; unset, empty or "1" all leave it on. Two threads arriving
    // together would read the same setting and store the same answer.
    int on = __atomic_load_n(&g_host, __ATOMIC_ACQUIRE);
    if (on < 0) {
        const char *v = cfg_get("ZYQ_MOVIE_HOST");
        on = !(v && !strcmp(v, "0"));
        __atomic_store_n(&g_host, on, __ATOMIC_RELEASE);
        rt_log("movie: ZYQ_MOVIE_HOST %s: %s", v ? v : "(unset)",
               on ? "VP9 movies decode on the host" : "every movie runs the game's library");
    }
    return on;
}

static void ov_ctor(Cpu *c)
{
    uint64_t obj = c->x[0];
    int type = (int)c->x[1], format = (int)c->x[2];
    // Has to come first: both outcomes need the bound addresses, pass for the original constructor
    // and object_words for the vtable.
    guest_init();
    int host = host_decoding();
    if (type != MOVIE_TYPE_VP9 || !host) {
        rt_log("movie: decoder type %d format %d left to the library%s", type, format,
               host ? " (only VP9 runs on the host)" : " (ZYQ_MOVIE_HOST=0)");
        pass(c, MOVIE_CTOR);
        return;
    }
    Movie *m = (Movie *)calloc(1, sizeof(Movie));
    if (!m)
        rt_fatal("movie: decoder allocation");
    m->guest = obj;
    // An unsupported output format is not refused here, as a constructor has no result to return.
    // configure reports it instead.
    m->format = format;
    plat_mutex_init(&m->mu);
    plat_cond_init(&m->work);
    plat_cond_init(&m->idle);
    queues_reset_locked(m);
    // The worker may run as soon as it is created, so the locks, conditions and queues are set up
    // before this line.
    m->thread = plat_thread_new(movie_worker, m, "movie");
    if (!m->thread)
        rt_fatal("movie: cannot start the worker thread");
    // From here on movie_tick visits the record, so it must be complete.
    movies_add(m);
    object_words(obj, m);
    rt_log("movie: VP9 decoder %#llx on the host (libvpx %s), output format %d",
           (unsigned long long)obj, vpx_codec_version_str(), format);
}

// Ends the host decoder of obj: its worker first, then its codec; 0 when obj has none.
static int destroy(uint64_t obj)
{
    // Removed from the table first, so that the steps below work on a record that no new lookup
    // can find.
    Movie *m = movies_remove(obj);
    if (!m)
        return 0;
    plat_mutex_lock(&m->mu);
    // Set under mu, so that the worker cannot miss the change between testing its condition and
    // going to sleep. The new generation also outdates the job it may be running.
    m->quit = 1;
    m->gen++;
    plat_cond_broadcast(&m->work);
    plat_mutex_unlock(&m->mu);
    // The lock is already released because the worker needs it to leave its loop, and the guest
    // core is given up while this thread waits for that.
    uint64_t token = kern_core_away();
    plat_thread_join(m->thread);
    kern_core_back(&token);

    rt_log("movie: decoder %#llx destroyed after %llu frames (%llu dropped to keep time)",
           (unsigned long long)obj, (unsigned long long)m->st.frames,
           (unsigned long long)m->st.dropped);
    plat_mutex_lock(&m->mu);
    codec_release_locked(m);
    plat_mutex_unlock(&m->mu);
    free(m);
    // The vtable word stays valid because ov_d0 still runs the game's deleting destructor on this
    // object.
    object_words(obj, NULL);
    return 1;
}

// The base and complete destructors: the game's destructor runs only for its own decoders.
static void ov_d2(Cpu *c)
{
    if (!destroy(c->x[0]))
        pass(c, MOVIE_D2);
}

// The deleting destructor: the game's code frees the object in every case.
static void ov_d0(Cpu *c)
{
    destroy(c->x[0]);
    pass(c, MOVIE_D0);
}

// --- configuration and state ---------------------------------------------------------------------

static uint32_t configure(Cpu *c, Movie *m, uint64_t md)
{
    if (!md)
        return ST_NULL;
    if (m->format != MOVIE_FORMAT_NV12) {
        rt_log("movie: output format %d not implemented on the host (NV12 = %d only)", m->format,
               MOVIE_FORMAT_NV12);
        return ST_UNSUPPORTED;
    }
    // The defaults make a key that the lookups leave unset fail the checks below: no mime, or a
    // size of 0.
    const char *mime = NULL;
    int w = 0, h = 0;
    rt_call(c, G.md_find_string, 3, md, guest_addr("mime"), guest_addr(&mime));
    rt_call(c, G.md_find_int32, 3, md, guest_addr("width"), guest_addr(&w));
    rt_call(c, G.md_find_int32, 3, md, guest_addr("height"), guest_addr(&h));
    // NV12 stores one chroma pair for each 2x2 block of pixels, so both sides must be even;
    // 854x481 is refused for its height.
    int size_ok =
        w >= 1 && w <= MOVIE_SIZE_MAX && h >= 1 && h <= MOVIE_SIZE_MAX && !(w & 1) && !(h & 1);
    if (!mime || strcmp(mime, VP9_MIME) || !size_ok) {
        rt_log("movie: configure: mime %s %dx%d not supported", mime ? mime : "(none)", w, h);
        return ST_UNSUPPORTED;
    }

    // All refusals lie above this point, so a rejected description leaves a running movie
    // untouched.
    plat_mutex_lock(&m->mu);
    uint64_t token = quiesce_locked(m);
    // Configuring again starts from nothing, which also clears started: the game has to call start
    // once more.
    codec_release_locked(m);
    m->w = w;
    m->h = h;
    if (!vpx_open_locked(m))
        rt_fatal("movie: libvpx VP9 decoder initialisation");
    int bytes = movie_frame_bytes(w, h);
    // The game writes into the input buffers directly, through the addresses get_input hands out.
    // The output frames stay on the host's side and are copied out by get_output, so plain malloc
    // serves for them.
    for (int i = 0; i < IN_BUFS; i++)
        m->in[i] = (uint8_t *)mem_kernel_alloc(IN_CAP, 4096);
    for (int i = 0; i < OUT_BUFS; i++) {
        m->out[i] = (uint8_t *)malloc((size_t)bytes);
        if (!m->out[i])
            rt_fatal("movie: output buffers");
    }
    queues_reset_locked(m);
    m->format_sent = 0;
    m->last_error = ST_OK;
    m->configured = 1;
    plat_mutex_unlock(&m->mu);
    kern_core_back(&token);
    rt_log("movie: configured %dx%d VP9, %d input buffers of %d KiB, %d output frames of %d bytes",
           w, h, IN_BUFS, IN_CAP / 1024, OUT_BUFS, bytes);
    return ST_OK;
}

static uint32_t start(Cpu *c, Movie *m)
{
    plat_mutex_lock(&m->mu);
    uint32_t st = ST_NOT_CONFIGURED;
    if (m->configured) {
        m->started = 1;
        // Tells the game that input buffers can be acquired now; acquire_input refuses them until
        // started is set. The event goes out when the lock is released below.
        movie_owe(m, MOVIE_EV_INPUT);
        plat_cond_signal(&m->work);
        st = ST_OK;
    }
    unlock_and_fire(c, m);
    return st;
}

// Frees the context and all buffers, so the game must configure again before the next start. The
// worker thread stays and waits for new work.
static uint32_t stop(Movie *m)
{
    plat_mutex_lock(&m->mu);
    uint64_t token = quiesce_locked(m);
    rt_log("movie: stop after %llu frames (%llu dropped to keep time; decode %.2f ms per frame, "
           "max %.2f)",
           (unsigned long long)m->st.frames, (unsigned long long)m->st.dropped,
           movie_ms_per_frame(&m->st), movie_ms(m->st.max_ns));
    codec_release_locked(m);
    plat_mutex_unlock(&m->mu);
    kern_core_back(&token);
    return ST_OK;
}

// Frees the same things as stop, but also forgets the last error, which stop leaves readable.
static uint32_t reset(Movie *m)
{
    plat_mutex_lock(&m->mu);
    uint64_t token = quiesce_locked(m);
    codec_release_locked(m);
    m->last_error = ST_OK;
    plat_mutex_unlock(&m->mu);
    kern_core_back(&token);
    return ST_OK;
}

// Starts the movie over: a fresh libvpx context and empty queues, the codec's buffers kept.
static uint32_t flush(Movie *m)
{
    plat_mutex_lock(&m->mu);
    uint64_t token = quiesce_locked(m);
    // Without a configuration there is nothing to restart, and the call still succeeds. Otherwise
    // started and the picture size are kept, so the game can go on sending at once.
    if (m->configured) {
        // VP9 frames are predicted from earlier ones, so the old context is dropped to keep
        // pictures from before the flush out of what follows.
        if (m->vpx_live)
            vpx_codec_destroy(&m->vpx);
        m->vpx_live = 0;
        if (!vpx_open_locked(m))
            rt_fatal("movie: libvpx VP9 decoder re-initialisation");
        queues_reset_locked(m);
    }
    plat_mutex_unlock(&m->mu);
    kern_core_back(&token);
    return ST_OK;
}

// --- input ---------------------------------------------------------------------------------------

static uint32_t acquire_input(Cpu *c, Movie *m, int *index, int *count)
{
    if (!index || !count)
        return ST_NULL;
    *index = -1;
    *count = 0;
    plat_mutex_lock(&m->mu);
    uint32_t st = ST_NO_INPUT;
    if (m->started && m->nin_free > 0) {
        *index = m->in_free[0];
        // The oldest free index goes first and the rest move up. With 2, 0, 3 free, the game gets
        // 2, the list becomes 0, 3 and the reported count is 2.
        m->nin_free--;
        memmove(m->in_free, m->in_free + 1, sizeof(int) * (size_t)m->nin_free);
        *count = m->nin_free;
        st = ST_OK;
    }
    unlock_and_fire(c, m);
    return st;
}

// Fills in the game's buffer object even when the index is refused: it then has a NULL address, no
// capacity and an empty range, so no earlier address is left in it.
static uint32_t get_input(Cpu *c, Movie *m, int index, uint64_t buffer)
{
    if (!buffer)
        return ST_NULL;
    uint8_t *data = NULL;
    int capacity = 0;
    plat_mutex_lock_shared(&m->mu);
    if (index >= 0 && index < IN_BUFS && m->configured && m->in[index]) {
        data = m->in[index];
        capacity = IN_CAP;
    }
    plat_mutex_unlock_shared(&m->mu);
    // These calls run the game's code, so they come after the unlock and use the values copied
    // under the lock.
    buf_set_range(c, buffer, 0, capacity);
    rt_call(c, G.buf_set_data, 3, buffer, guest_addr(data), (uint64_t)capacity);
    return data ? ST_OK : ST_ERROR;
}

// Ownership is worked out rather than stored: an index that is neither free nor pending counts as
// the game's. This is what stops one buffer from being sent twice and filling the lists beyond
// IN_BUFS. The caller has checked the index range.
static int input_held_by_game_locked(const Movie *m, int index)
{
    for (int i = 0; i < m->nin_free; i++)
        if (m->in_free[i] == index)
            return 0;
    for (int i = 0; i < m->npending; i++)
        if (m->pending[i].index == index)
            return 0;
    return 1;
}

static uint32_t send_input(Cpu *c, Movie *m, const Pending *in)
{
    // The sum is formed in 64 bits, since an offset and a size near the int limit would overflow
    // before the comparison. A size of 0 is accepted.
    if (in->index < 0 || in->index >= IN_BUFS || in->offset < 0 || in->size < 0 ||
        (int64_t)in->offset + in->size > IN_CAP)
        return ST_ERROR;
    plat_mutex_lock(&m->mu);
    uint32_t st = ST_ERROR;
    if (m->started && m->npending < IN_BUFS && input_held_by_game_locked(m, in->index)) {
        st = ST_OK;
        // After the end of the stream further input is accepted but not decoded. The buffer
        // returns to the free list at once with an input event, so a game that keeps sending
        // doesn't run out of buffers. A flush clears this state.
        if (m->eos_in) {
            m->in_free[m->nin_free++] = in->index;
            movie_owe(m, MOVIE_EV_INPUT);
        } else {
            // Stored by value, because the caller's request lives on its stack. The signal comes
            // after the entry is in place, so the woken worker finds it.
            m->pending[m->npending++] = *in;
            plat_cond_signal(&m->work);
        }
    }
    unlock_and_fire(c, m);
    return st;
}

// --- output --------------------------------------------------------------------------------------

static int output_index_held_locked(const Movie *m, int index)
{
    // The range tests come first, as the index is straight from the game and would otherwise read
    // outside out_held.
    return index >= 0 && index < OUT_BUFS && m->out_held[index];
}

static uint32_t acquire_output(Cpu *c, Movie *m, int *index, int64_t *time, unsigned *flags,
                               int *count)
{
    if (!index || !time || !flags || !count)
        return ST_NULL;
    *index = -1;
    *time = 0;
    *flags = 0;
    *count = 0;
    plat_mutex_lock(&m->mu);
    uint32_t st = ST_NO_OUTPUT;
    if (m->nready > 0) {
        Ready r = m->ready[0];
        // Only the queue entry goes away. out_held stays set, so the frame belongs to the game
        // until release_output.
        m->nready--;
        memmove(m->ready, m->ready + 1, sizeof(Ready) * (size_t)m->nready);
        *index = r.index;
        *time = r.time;
        *flags = r.flags;
        *count = m->nready;
        st = ST_OK;
    }
    unlock_and_fire(c, m);
    return st;
}

// Copies output frame index into the game's buffer and sets the buffer's range to it.
static uint32_t get_output(Cpu *c, Movie *m, int index, uint64_t buffer)
{
    // Emptied first, so that on every failure below the game sees a buffer without data and not
    // the previous picture.
    buf_set_range(c, buffer, 0, 0);
    // Asked before the lock is taken, because these calls run the game's code.
    uint64_t base = rt_call(c, G.buf_base, 1, buffer);
    uint64_t capacity = rt_call(c, G.buf_capacity, 1, buffer);
    plat_mutex_lock_shared(&m->mu);
    if (!output_index_held_locked(m, index)) {
        plat_mutex_unlock_shared(&m->mu);
        return ST_ERROR;
    }
    int bytes = m->out_bytes[index];
    // A held index may carry no picture. That counts as success, and the range stays empty.
    if (!bytes) {
        plat_mutex_unlock_shared(&m->mu);
        return ST_OK;
    }
    if (!base || capacity < (uint64_t)bytes) {
        plat_mutex_unlock_shared(&m->mu);
        rt_log("movie: output buffer of %llu bytes for a %d-byte frame",
               (unsigned long long)capacity, bytes);
        return ST_ERROR;
    }
    // Copied under the shared lock, because stop, reset and configure free the frames under the
    // exclusive one.
    memcpy((void *)(uintptr_t)base, m->out[index], (size_t)bytes);
    plat_mutex_unlock_shared(&m->mu);
    buf_set_range(c, buffer, 0, bytes);
    return ST_OK;
}

static uint32_t output_format(Cpu *c, Movie *m, int index, uint64_t md)
{
    // The size is copied out under the lock, and the game's description is filled in after it. The
    // size is the configured one, the same for every frame.
    plat_mutex_lock_shared(&m->mu);
    int held = output_index_held_locked(m, index), w = m->w, h = m->h;
    plat_mutex_unlock_shared(&m->mu);
    if (!held)
        return ST_ERROR;
    set_format(c, md, w, h);
    return ST_OK;
}

// Works for both the decoded and the ready queue, which hold the same kind of entry.
static int queued_locked(const Ready *q, int n, int index)
{
    for (int i = 0; i < n; i++)
        if (q[i].index == index)
            return 1;
    return 0;
}

// Accepts only a frame the game has acquired: held, and in neither queue. An index still waiting
// in ready gets ST_ERROR, since freeing it would let the worker overwrite a picture not yet shown.
static uint32_t release_output(Cpu *c, Movie *m, int index)
{
    plat_mutex_lock(&m->mu);
    uint32_t st = ST_ERROR;
    if (output_index_held_locked(m, index) && !queued_locked(m->decoded, m->ndecoded, index) &&
        !queued_locked(m->ready, m->nready, index)) {
        m->out_held[index] = 0;
        // The worker may be waiting for a free output frame.
        plat_cond_signal(&m->work);
        st = ST_OK;
    }
    unlock_and_fire(c, m);
    return st;
}

// --- the entries ---------------------------------------------------------------------------------

// The host decoder of the object in x0; NULL after the game's own code of entry n has served an
// object without one.
static Movie *host_decoder(Cpu *c, int n)
{
    // On NULL the game's code has already left its result in the registers, so the handlers return
    // without writing x0.
    Movie *m = find(c->x[0]);
    if (!m)
        pass(c, n);
    return m;
}

// Guest addresses serve as host pointers directly. A zero register becomes NULL, which the callees
// check for.
template <typename T>
static T *arg_ptr(const Cpu *c, int i)
{
    return (T *)(uintptr_t)c->x[i];
}

static void ov_configure(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_CONFIGURE))
        c->x[0] = configure(c, m, c->x[1]);
}

// Only the address of the game's event table is kept. Passing 0 turns delivery off, and events
// owed from then on are dropped.
static void ov_register_events(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_REGISTER_EVENTS);
    if (!m)
        return;
    plat_mutex_lock(&m->mu);
    m->events = c->x[1];
    plat_mutex_unlock(&m->mu);
    c->x[0] = ST_OK;
}

static void ov_get_output_format(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_GET_OUTPUT_FORMAT);
    if (!m)
        return;
    uint64_t md = c->x[1];
    plat_mutex_lock_shared(&m->mu);
    int configured = m->configured, w = m->w, h = m->h;
    plat_mutex_unlock_shared(&m->mu);
    // A missing description is reported ahead of a missing configuration, and set_format runs only
    // when both are present.
    uint32_t st = !md ? ST_NULL : !configured ? ST_ERROR : ST_OK;
    if (st == ST_OK)
        set_format(c, md, w, h);
    c->x[0] = st;
}

static void ov_start(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_START))
        c->x[0] = start(c, m);
}

static void ov_stop(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_STOP))
        c->x[0] = stop(m);
}

static void ov_reset(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_RESET))
        c->x[0] = reset(m);
}

static void ov_flush(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_FLUSH))
        c->x[0] = flush(m);
}

static void ov_acquire_input(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_ACQUIRE_INPUT))
        c->x[0] = acquire_input(c, m, arg_ptr<int>(c, 1), arg_ptr<int>(c, 2));
}

static void ov_get_input(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_GET_INPUT))
        c->x[0] = get_input(c, m, (int)c->x[1], c->x[2]);
}

static void ov_send_input(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_SEND_INPUT);
    if (!m)
        return;
    // The values must follow the order of Pending's fields. The casts to int drop the upper half
    // of each register, which the AArch64 calling convention leaves undefined for 32-bit
    // arguments.
    Pending in = {(int)c->x[1], (int)c->x[2], (int)c->x[3], (int64_t)c->x[4], (unsigned)c->x[5]};
    c->x[0] = send_input(c, m, &in);
}

static void ov_acquire_output(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_ACQUIRE_OUTPUT))
        c->x[0] = acquire_output(c, m, arg_ptr<int>(c, 1), arg_ptr<int64_t>(c, 2),
                                 arg_ptr<unsigned>(c, 3), arg_ptr<int>(c, 4));
}

static void ov_get_output(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_GET_OUTPUT);
    if (!m)
        return;
    int index = (int)c->x[1];
    uint64_t buffer = c->x[2];
    c->x[0] = buffer ? get_output(c, m, index, buffer) : ST_NULL;
}

// Reports the bytes of one whole NV12 frame as a single buffer, or 0 bytes before configuration,
// which still counts as success.
static void ov_get_output_size(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_GET_OUTPUT_SIZE);
    if (!m)
        return;
    int *size = arg_ptr<int>(c, 1), *count = arg_ptr<int>(c, 2);
    if (!size || !count) {
        c->x[0] = ST_NULL;
        return;
    }
    plat_mutex_lock_shared(&m->mu);
    *size = m->configured ? movie_frame_bytes(m->w, m->h) : 0;
    plat_mutex_unlock_shared(&m->mu);
    *count = 1;
    c->x[0] = ST_OK;
}

static void ov_release_output(Cpu *c)
{
    if (Movie *m = host_decoder(c, MOVIE_RELEASE_OUTPUT))
        c->x[0] = release_output(c, m, (int)c->x[1]);
}

static void ov_get_last_error(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_GET_LAST_ERROR);
    if (!m)
        return;
    plat_mutex_lock_shared(&m->mu);
    c->x[0] = (uint32_t)m->last_error;
    plat_mutex_unlock_shared(&m->mu);
}

// Either the buffer or the description may be left out, but not both. The description is filled in
// first, and if the index is refused there, the buffer is not touched.
static void ov_get_output_md(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_GET_OUTPUT_MD);
    if (!m)
        return;
    int index = (int)c->x[1];
    uint64_t buffer = c->x[2], md = c->x[3];
    uint32_t st = !buffer && !md ? ST_NULL : ST_OK;
    if (st == ST_OK && md)
        st = output_format(c, m, index, md);
    if (st == ST_OK && buffer)
        st = get_output(c, m, index, buffer);
    c->x[0] = st;
}

static void ov_get_output_buffer_format(Cpu *c)
{
    Movie *m = host_decoder(c, MOVIE_GET_OUTPUT_BUFFER_FORMAT);
    if (!m)
        return;
    int index = (int)c->x[1];
    uint64_t md = c->x[2];
    c->x[0] = md ? output_format(c, m, index, md) : ST_NULL;
}

// The complete and base variants (C1 and C2, D1 and D2) share a handler. movie_symbols lists only
// one of each pair, so pass runs that one for both names.
RT_OVERRIDE_TABLE(movie_overrides) = {
    {movie_symbols[MOVIE_CTOR], ov_ctor, 0},
    {"_ZN5movie7DecoderC2ENS_11DecoderTypeENS_19DecoderOutputFormatE", ov_ctor, 0},
    {movie_symbols[MOVIE_D2], ov_d2, 0},
    {"_ZN5movie7DecoderD1Ev", ov_d2, 0},
    {movie_symbols[MOVIE_D0], ov_d0, 0},
    {movie_symbols[MOVIE_CONFIGURE], ov_configure, 0},
    {movie_symbols[MOVIE_REGISTER_EVENTS], ov_register_events, 0},
    {movie_symbols[MOVIE_GET_OUTPUT_FORMAT], ov_get_output_format, 0},
    {movie_symbols[MOVIE_START], ov_start, 0},
    {movie_symbols[MOVIE_STOP], ov_stop, 0},
    {movie_symbols[MOVIE_RESET], ov_reset, 0},
    {movie_symbols[MOVIE_FLUSH], ov_flush, 0},
    {movie_symbols[MOVIE_ACQUIRE_INPUT], ov_acquire_input, 0},
    {movie_symbols[MOVIE_GET_INPUT], ov_get_input, 0},
    {movie_symbols[MOVIE_SEND_INPUT], ov_send_input, 0},
    {movie_symbols[MOVIE_ACQUIRE_OUTPUT], ov_acquire_output, 0},
    {movie_symbols[MOVIE_GET_OUTPUT], ov_get_output, 0},
    {movie_symbols[MOVIE_GET_OUTPUT_SIZE], ov_get_output_size, 0},
    {movie_symbols[MOVIE_RELEASE_OUTPUT], ov_release_output, 0},
    {movie_symbols[MOVIE_GET_LAST_ERROR], ov_get_last_error, 0},
    {movie_symbols[MOVIE_GET_OUTPUT_MD], ov_get_output_md, 0},
    {movie_symbols[MOVIE_GET_OUTPUT_BUFFER_FORMAT], ov_get_output_buffer_format, 0},
};

// --- what the present path, the frame pacing and the probe ask -----------------------------------

void movie_tick(Cpu *cpu)
{
    // Costs one atomic read per present while no movie exists.
    if (!__atomic_load_n(&g_count, __ATOMIC_ACQUIRE))
        return;
    Signals s = {};
    // Held over the whole loop, so that destroy, which first needs this lock exclusively, cannot
    // free a record being visited.
    plat_mutex_lock_shared(&g_lock);
    for (int i = 0; i < MAX_MOVIES; i++) {
        Movie *m = g_movies[i];
        if (!m)
            continue;
        plat_mutex_lock(&m->mu);
        // Only a started decoder hands over pictures by the clock, but events are collected from
        // the others too, since a stopped one may still owe some.
        if (m->started)
            movie_release_due_locked(m, movie_clock_now());
        collect_locked(m, &s);
        plat_mutex_unlock(&m->mu);
    }
    plat_mutex_unlock_shared(&g_lock);
    // This is where events that the worker came to owe reach the game even if it makes no decoder
    // call, on the thread that presents.
    fire(cpu, &s);
}

// Counts decoders that exist, so one that is constructed but not yet started is included.
int movie_playing(void)
{
    return __atomic_load_n(&g_count, __ATOMIC_ACQUIRE) > 0;
}

// Copies the counters under the lock, so they belong together. Without a host decoder it returns 0
// and leaves out as it was.
int movie_stats(uint64_t obj, MovieStats *out)
{
    Movie *m = find(obj);
    if (!m)
        return 0;
    plat_mutex_lock_shared(&m->mu);
    *out = m->st;
    plat_mutex_unlock_shared(&m->mu);
    return 1;
}

// Both conditions are read under one lock, as the worker could otherwise take up a waiting job
// between the two tests and appear idle. An object without a host decoder counts as quiet.
int movie_quiet(uint64_t obj)
{
    Movie *m = find(obj);
    if (!m)
        return 1;
    plat_mutex_lock_shared(&m->mu);
    int quiet = !m->busy && !movie_job_waiting_locked(m);
    plat_mutex_unlock_shared(&m->mu);
    return quiet;
}
