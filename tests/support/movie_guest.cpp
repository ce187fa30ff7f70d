/*
 * Plays the guest side of a movie decoder so that its overrides can be driven from tests.
 * Registered host functions act as the event, buffer and media data calls, taking arguments from
 * the Cpu's x registers and using guest addresses directly as host pointers. movie_fakes_bind
 * registers them once and passes the table to movie_set_guest. MovieObject then calls the decoder
 * through an override window, with the object's address as first argument. Signals and calls that
 * reach the original entries are gathered in two logs under log_lock.
 */
#include "tests/support/movie_guest.h"

#include <string.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "runtime/hostfn.h"

// In the Itanium C++ ABI, C2 marks a base object constructor and D1 a complete object destructor.
// movie_override_window adds both after the entries of movie_symbols.
static const char BASE_CTOR[] = "_ZN5movie7DecoderC2ENS_11DecoderTypeENS_19DecoderOutputFormatE";
static const char COMPLETE_DTOR[] = "_ZN5movie7DecoderD1Ev";

static std::mutex log_lock;
static std::vector<uint64_t> signals;
static std::vector<MovieOriginalCall> originals;
static uint64_t original_slots[MOVIE_ENTRIES];
static const char *original_names[MOVIE_ENTRIES];

template <typename T>
static T *at(uint64_t guest)
{
    return (T *)(uintptr_t)guest;
}

static uint64_t guest_of(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

int MovieMediaData::find_int(const std::string &key) const
{
    // A missing key and an entry of another kind both give -1, so a stored -1 looks the same as no
    // value.
    const Entry *e = find(key);
    return e && e->kind == INT ? e->i : -1;
}

const MovieMediaData::Entry *MovieMediaData::find(const std::string &key) const
{
    for (const Entry &e : entries)
        if (e.key == key)
            return &e;
    return nullptr;
}

static MovieMediaData::Entry &md_entry(MovieMediaData *md, const std::string &key,
                                       MovieMediaData::Kind kind)
{
    // Keys stay unique: setting one again reuses its entry and changes its kind. The other fields
    // keep their old values, so after set_int("width", 64) and set_string on the same key, i is
    // still 64 but find_int returns -1.
    for (auto &e : md->entries) {
        if (e.key == key) {
            e.kind = kind;
            return e;
        }
    }
    md->entries.push_back({key, kind, 0, {}, {}});
    return md->entries.back();
}

void MovieMediaData::set_int(const std::string &key, int value)
{
    md_entry(this, key, INT).i = value;
}

void MovieMediaData::set_string(const std::string &key, const std::string &text)
{
    md_entry(this, key, STRING).text = text;
}

MovieEvents::MovieEvents()
{
    for (int k = 0; k < MOVIE_EVENT_KINDS; k++) {
        count[k] = 0;
        // Each event handle is the address of its own counter, which signal_event raises. The
        // handles point into this object, so it must stay in place while they are in use.
        event[k] = guest_of(&count[k]);
    }
}

// --- the fakes -----------------------------------------------------------------------------------

static void signal_event(Cpu *c)
{
    // The atomic add and the lock keep the counter and the log whole when threads signal at once.
    // The counter rises first, so a reader that sees it may not find the log entry yet.
    __atomic_add_fetch(at<int>(c->x[0]), 1, __ATOMIC_ACQ_REL);
    std::lock_guard<std::mutex> hold(log_lock);
    signals.push_back(c->x[0]);
}

static void buf_set_range(Cpu *c)
{
    at<MovieBuffer>(c->x[0])->offset = (int)c->x[1];
    at<MovieBuffer>(c->x[0])->size = (int)c->x[2];
}

static void buf_set_data(Cpu *c)
{
    at<MovieBuffer>(c->x[0])->base = c->x[1];
    at<MovieBuffer>(c->x[0])->capacity = c->x[2];
}

static void buf_base(Cpu *c)
{
    c->x[0] = at<MovieBuffer>(c->x[0])->base;
}

static void buf_capacity(Cpu *c)
{
    c->x[0] = at<MovieBuffer>(c->x[0])->capacity;
}

static void md_find_int32(Cpu *c)
{
    const MovieMediaData::Entry *e = at<MovieMediaData>(c->x[0])->find(at<const char>(c->x[1]));
    // The kind must match as well as the key. On a miss x0 becomes 0 and the caller's output is
    // left untouched.
    int found = e && e->kind == MovieMediaData::INT;
    if (found)
        *at<int>(c->x[2]) = e->i;
    c->x[0] = found;
}

static void md_find_string(Cpu *c)
{
    const MovieMediaData::Entry *e = at<MovieMediaData>(c->x[0])->find(at<const char>(c->x[1]));
    int found = e && e->kind == MovieMediaData::STRING;
    // The caller gets a pointer into the entry's own text, not a copy, so it holds only while that
    // entry and its text are unchanged.
    if (found)
        *at<const char *>(c->x[2]) = e->text.c_str();
    c->x[0] = found;
}

static void md_set_int32(Cpu *c)
{
    at<MovieMediaData>(c->x[0])->set_int(at<const char>(c->x[1]), (int)c->x[2]);
}

static void md_set_rect(Cpu *c)
{
    MovieMediaData::Entry &e =
        md_entry(at<MovieMediaData>(c->x[0]), at<const char>(c->x[1]), MovieMediaData::RECT);
    // The four values arrive in x2 to x5, in the order they are stored.
    for (int i = 0; i < 4; i++)
        e.rect[i] = (int)c->x[2 + i];
}

static void md_set_string(Cpu *c)
{
    at<MovieMediaData>(c->x[0])->set_string(at<const char>(c->x[1]), at<const char>(c->x[2]));
}

static void vtable(Cpu *)
{
    ADD_FAILURE() << "the decoder's vtable was called";
}

// The game's own code of every entry: the window slot it was called through tells which.
static void original(Cpu *c)
{
    // The entry stays -1 when pc matches no slot. The arguments are copied here because x0 is
    // overwritten with the result below.
    MovieOriginalCall call = {-1, {c->x[0], c->x[1], c->x[2], c->x[3], c->x[4], c->x[5]}};
    for (int i = 0; i < MOVIE_ENTRIES; i++)
        if (original_slots[i] == c->pc)
            call.entry = i;
    {
        std::lock_guard<std::mutex> hold(log_lock);
        originals.push_back(call);
    }
    c->x[0] = movie_original_result(call.entry);
}

const MovieGuest &movie_fakes_bind(void)
{
    static MovieGuest g;
    // A nonzero signal_event marks the table as filled, so later calls return the same addresses
    // without registering again.
    if (g.signal_event)
        return g;
    g.signal_event = hostfn_register("test nn::os::SignalEvent", signal_event);
    g.buf_set_range = hostfn_register("test movie::Buffer::SetRange", buf_set_range);
    g.buf_set_data = hostfn_register("test movie::Buffer::SetDataAndCapacity", buf_set_data);
    g.buf_base = hostfn_register("test movie::Buffer::Base", buf_base);
    g.buf_capacity = hostfn_register("test movie::Buffer::Capacity", buf_capacity);
    g.md_find_int32 = hostfn_register("test movie::MediaData::FindInt32", md_find_int32);
    g.md_find_string = hostfn_register("test movie::MediaData::FindString", md_find_string);
    g.md_set_int32 = hostfn_register("test movie::MediaData::SetInt32", md_set_int32);
    g.md_set_rect = hostfn_register("test movie::MediaData::SetRect", md_set_rect);
    g.md_set_string = hostfn_register("test movie::MediaData::SetString", md_set_string);
    g.vptr = hostfn_register("test movie::Decoder vtable", vtable);
    for (int i = 0; i < MOVIE_ENTRIES; i++) {
        // Static storage gives each entry its own name that lasts as long as the process, since
        // original_names keeps the pointers.
        static char names[MOVIE_ENTRIES][48];
        snprintf(names[i], sizeof names[i], "test movie original %d", i);
        original_names[i] = names[i];
        // All entries share one function, so the slot address is kept to let original tell them
        // apart.
        g.orig[i] = original_slots[i] = hostfn_register(original_names[i], original);
    }
    movie_set_guest(&g);
    return g;
}

std::vector<uint64_t> movie_fake_signals(void)
{
    // The caller gets a copy made under the lock. Nothing empties the log, so a test should
    // compare with the length it saw before its own calls.
    std::lock_guard<std::mutex> hold(log_lock);
    return signals;
}

std::vector<MovieOriginalCall> movie_fake_originals(void)
{
    std::lock_guard<std::mutex> hold(log_lock);
    return originals;
}

OverrideWindow movie_override_window(void)
{
    std::vector<const char *> symbols(movie_symbols, movie_symbols + MOVIE_ENTRIES);
    symbols.push_back(BASE_CTOR);
    symbols.push_back(COMPLETE_DTOR);
    return OverrideWindow(symbols);
}

// --- the decoder object --------------------------------------------------------------------------

uint64_t MovieObject::call(const char *symbol, std::initializer_list<uint64_t> args) const
{
    // The object's address goes first, as the hidden this argument: configure passes the object,
    // then the media data.
    std::vector<uint64_t> all = {addr()};
    all.insert(all.end(), args.begin(), args.end());
    // A zeroed Cpu for each call keeps register values from leaking from one call into the next.
    Cpu cpu = {};
    return window_.call(&cpu, symbol, all);
}

uint64_t MovieObject::call(int entry, std::initializer_list<uint64_t> args) const
{
    return call(movie_symbols[entry], args);
}

void MovieObject::construct(int type, int format) const
{
    call(MOVIE_CTOR, {(uint64_t)type, (uint64_t)format});
}

uint64_t MovieObject::configure(int w, int h, const char *mime) const
{
    // The media data lives on this stack frame, so its address is good only during the call. A
    // null mime leaves the key out altogether, which differs from an empty string.
    MovieMediaData md;
    if (mime)
        md.set_string("mime", mime);
    md.set_int("width", w);
    md.set_int("height", h);
    return call(MOVIE_CONFIGURE, {guest_of(&md)});
}

uint64_t MovieObject::register_events(MovieEvents *events) const
{
    return call(MOVIE_REGISTER_EVENTS, {guest_of(events)});
}

int MovieObject::acquire_input() const
{
    // Starting at -1 means an acquire that writes no index reads as no buffer; the call's own
    // result is dropped.
    int index = -1, count = -1;
    call(MOVIE_ACQUIRE_INPUT, {guest_of(&index), guest_of(&count)});
    return index;
}

uint64_t MovieObject::send(const std::vector<uint8_t> &data, int64_t time, unsigned flags) const
{
    int index = acquire_input();
    EXPECT_GE(index, 0) << "no input buffer is free";
    MovieBuffer b;
    EXPECT_EQ(call(MOVIE_GET_INPUT, {(uint64_t)index, guest_of(&b)}), 0u);
    EXPECT_GE(b.capacity, data.size());
    // Empty data skips the copy but is still sent, with size 0, so a test can pass a time and
    // flags alone.
    if (b.base && !data.empty())
        memcpy(at<uint8_t>(b.base), data.data(), data.size());
    return call(MOVIE_SEND_INPUT,
                {(uint64_t)index, 0, data.size(), (uint64_t)time, (uint64_t)flags});
}

int MovieObject::acquire_output(int64_t *time, unsigned *flags) const
{
    int index = -1, count = -1;
    int64_t t = 0;
    unsigned f = 0;
    call(MOVIE_ACQUIRE_OUTPUT, {guest_of(&index), guest_of(&t), guest_of(&f), guest_of(&count)});
    // Both outputs are optional. They receive 0 when the call writes nothing, so the returned
    // index must be checked first.
    if (time)
        *time = t;
    if (flags)
        *flags = f;
    return index;
}

uint64_t MovieObject::release_output(int index) const
{
    // The sign is extended: -1 becomes 0xFFFFFFFFFFFFFFFF, whose low 32 bits still read as -1.
    return call(MOVIE_RELEASE_OUTPUT, {(uint64_t)(int64_t)index});
}

void MovieObject::wait_quiet() const
{
    // Polls about every millisecond for at least ten seconds in all before giving up. The check
    // after the loop then decides whether the test fails.
    for (int i = 0; i < 10000 && !movie_quiet(addr()); i++)
        usleep(1000);
    EXPECT_TRUE(movie_quiet(addr())) << "the worker did not go quiet";
}
