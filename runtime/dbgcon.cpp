// The debug console.
//
// Every guest read goes through the platform's safe reads, so a wrong address answers
// "unreadable" or ends a pointer chain instead of faulting. Writes go only to pages that are
// writable (a frozen region counts: its first write thaws it), and calls only to function entries
// of the main module, so a typing mistake in "cmd.txt" cannot bring the game down.
//
// The console thread (the caller of dbgcon_frame) and the game thread that runs game calls meet
// only through gc_state: the console fills `gc` before it requests, the game thread fills the
// results before it reports done, and a request nobody took is withdrawn by one atomic change.
#include "runtime/dbgcon.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/cfg.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "runtime/fnhook.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

// Places in the main module of the build "ZYQ 3.0.1", and the layouts of its objects.
enum : uint64_t {
    // Used as the module's base only when the loader's table has no module named "main".
    CONSOLE_MAIN_BASE = 0x7000000000,
    OFF_CALL_GATE = 0x5474B8, // build check 1; entered often by game threads
    OFF_LEVEL = 0x12904,      // build check 2; the level of an object handle
    OFF_OBJECTS = 0xB8B048,   // pointer to a pointer to the object manager
    OFF_BATTLE = 0xB83538,    // pointer to a pointer to the battle manager
    // The 8 code bytes expected at the offset, as a little-endian value: the low half, AA1F03E8,
    // is the first instruction word and the high half, B100041F, the second.
    CHECK_CALL_GATE = 0xB100041FAA1F03E8,
    CHECK_LEVEL = 0xA9017BFDF81E0FF3,
    // In the object manager, a pointer to the bitmap of live slots and, 8 bytes on, a pointer to
    // the array of entries.
    OM_LIVE = 0x420228,
    OM_ENTRIES = 0x420230,
    ENTRY_BYTES = 1056,
    ENTRY_HANDLE = 8,
    // Links of the pointer chain that body_of follows: entry + 24 holds A, A + 56 holds B, and B +
    // 16 holds the body.
    ENTRY_A = 24,
    A_B = 56,
    B_BODY = 16,
    ENTRY_NAME = 1028,
    // The body's two position records, three floats each. The console reads the second one and
    // writes both.
    BODY_TELEPORT = 32,
    BODY_POSITION = 64,
    // In the battle manager, an array of bytes that holds the record number of each battle
    // character, in order. The records themselves start at the manager's own address.
    BM_ORDER = 0x64340,
    BM_COUNT = 0x643A0,
    RECORD_BYTES = 4560,
    RECORD_HANDLE = 312,
    RECORD_ARRANGE = 3336,
    POINTER_MIN = 0x10000,
    CHUNK = 64 * 1024,
    PAGE = 4096,
};

enum {
    // Slots the live bitmap is read for; a multiple of 32, so the bitmap is a whole number of
    // 32-bit words.
    SLOTS = 4096,
    NAME_BYTES = 12,
    LINE_CAP = 512,
    WORD_MAX = 31,
    PATH_CAP = 4096,
    // Must not be less than NEAR_MAX: cmd_near queues one call per listed enemy and reads the
    // result of enemy i from gc[i], while gc_queue drops what does not fit.
    GC_MAX = 128,
    KMET_CACHE = 32,
    KMET_NAME_CAP = 32,
    HOLD_CAP = 256,
    TEXT_ARG_MAX = 127,
    GUEST_TEXT_CAP = 1024,
    PEEK_MAX = 16384,
    HITS_MAX = 300,
    NEAR_MAX = 128,
    BATTLE_MAX = 128,
    KMET_ROWS_MAX = 50,
    RUN_EVERY_MS = 200,
    CALL_WAIT_MS = 1000,
};

// The console moves IDLE to REQUESTED and, when nobody took the request, back again. A game thread
// moves REQUESTED to RUNNING to DONE, and the console then returns the state to IDLE.
enum { GC_IDLE, GC_REQUESTED, GC_RUNNING, GC_DONE };

static const char GAME[] = "ZYQ 3.0.1";
static const char KMET_MAGIC[4] = {'K', 'M', 'E', 'T'};

// One queued call: the absolute address of the function, how many of the two arguments are passed,
// and the result, which is valid once gc_run has returned 1.
typedef struct GameCall {
    uint64_t fn;
    int n;
    uint64_t a[2];
    uint64_t ret;
} GameCall;

typedef struct KmetCached {
    char name[KMET_NAME_CAP];
    uint64_t at;
} KmetCached;

// The frame whose command file runs.
typedef struct Frame {
    // The caller's frame number, and the caller's buffer for a screenshot path with its size. The
    // buffer is borrowed for one dbgcon_frame call.
    uint64_t n;
    char *shot;
    size_t len;
    int shot_asked;
} Frame;

// The folder of both files, and the switch of the console: while it is NULL, dbgcon_frame and
// dbgcon_hold do nothing and return 0.
static const char *dir;
static char cmd_path[PATH_CAP], out_path[PATH_CAP];
static int game_ok;
static uint64_t main_base;
static PlatFile out;
// Where the next answer goes in the output file; it starts at the file's size when the file is
// opened.
static uint64_t out_at;
static int out_failed;
static Frame frame;
static char hold_buttons[HOLD_CAP];
// On the clock of now_ms; 0 until the first hold command. Guarded by hold_lock together with
// hold_buttons.
static uint64_t hold_until;
static PlatMutex hold_lock;
// The owner of gc and gc_n is whoever gc_state names: the console while it is IDLE or DONE, the
// game thread while it is RUNNING.
static GameCall gc[GC_MAX];
static int gc_n;
static std::atomic<int> gc_state;
static KmetCached kmet_cache[KMET_CACHE];
static int kmet_n;
static uint64_t last_run;
static uint8_t chunk[CHUNK]; // heap walks, on the console thread only

static uint64_t now_ms(void)
{
    return plat_now_ns() / 1000000;
}

// --- answers -----------------------------------------------------------------------------------

__attribute__((format(printf, 1, 2))) static void say(const char *fmt, ...)
{
    // Large enough for a kmet row line, whose column name and text take up to 1023 characters
    // each. Anything longer is cut to 4095 characters.
    char line[4 * GUEST_TEXT_CAP];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    uint32_t len = (uint32_t)n < sizeof line ? (uint32_t)n : (uint32_t)sizeof line - 1;
    // The offset moves on only after a complete write, so an answer that failed or was cut short
    // is overwritten by the next one. The log line comes once per opening of the file.
    if (plat_file_pwrite(out, line, len, out_at) == (int64_t)len)
        out_at += len;
    else if (!out_failed++)
        rt_log("debug console: cannot write %s; answers are lost", out_path);
}

// Opens "out.txt" for appending, making it when it is missing.
static int out_open(void)
{
    int err = 0;
    out = plat_fs_open(out_path, 1, &err);
    // Only a missing file is created; after any other error the console has no output and
    // dbgcon_frame drops the commands.
    if (!out && err == PLAT_FS_NOT_FOUND)
        out = plat_fs_create(out_path, &err);
    // The file's size is the append position, so a file whose size cannot be had is closed again
    // and counts as not opened.
    PlatFileId id = {};
    if (out && !plat_file_id(out, &id)) {
        plat_file_close(out);
        out = NULL;
    }
    out_at = out ? id.size : 0;
    out_failed = 0;
    return out != NULL;
}

// --- guest memory ------------------------------------------------------------------------------

static int guest_read(uint64_t addr, void *to, size_t n)
{
    return plat_mem_read(addr, to, n);
}

// An unreadable address and a stored zero give the same answer, so this suits values for which 0
// means none.
static uint64_t guest_u64_or_0(uint64_t addr)
{
    uint64_t v = 0;
    return guest_read(addr, &v, sizeof v) ? v : 0;
}

// The pointer stored at `at`, when it is one worth following.
static int follow(uint64_t at, uint64_t *to)
{
    // Small values such as null or a count are refused before the target is probed. On failure *to
    // keeps its old value, and callers stop there by chaining the calls with &&.
    uint64_t v;
    if (!guest_read(at, &v, sizeof v) || v < POINTER_MIN || !plat_mem_readable(v, 8))
        return 0;
    *to = v;
    return 1;
}

// Copies the zero-terminated guest text at addr into to (cap bytes, terminated), up to the first
// unreadable page.
static void guest_text(uint64_t addr, char *to, size_t cap)
{
    size_t n = 0;
    while (n + 1 < cap) {
        // No read crosses a page boundary, so text that ends shortly before an unreadable page is
        // still copied. At 0x10FF0, for example, the first piece is at most 16 bytes and the next
        // starts at 0x11000.
        uint64_t at = addr + n, page_left = PAGE - (at & (PAGE - 1));
        size_t piece = cap - 1 - n < page_left ? cap - 1 - n : (size_t)page_left;
        if (!guest_read(at, to + n, piece))
            break;
        // The terminator was copied along with the piece, so the text is already complete here.
        const char *zero = (const char *)memchr(to + n, 0, piece);
        if (zero)
            return;
        n += piece;
    }
    to[n] = 0;
}

// Checks each page the n bytes touch: 4 bytes at 0x10FFE need both 0x10000 and 0x11000. A range
// that wraps past the end of the address space is refused first, as the loop would otherwise see
// an end below its start and accept it.
static int writable(uint64_t addr, size_t n)
{
    if (addr + n < addr)
        return 0;
    for (uint64_t page = addr & ~(PAGE - 1); page < addr + n; page += PAGE) {
        int state = plat_mem_state(page, page + 1, NULL);
        if (state != PLAT_PROT_RW && !(state == PLAT_PROT_READ && mem_frozen(page)))
            return 0;
    }
    return 1;
}

// Guest addresses are used directly as host addresses, so the check has to come before the copy.
// The refusal is reported here, and callers need not report it again.
static int poke(uint64_t addr, const void *data, size_t n)
{
    if (!writable(addr, n)) {
        say("  %llx: not writable\n", (unsigned long long)addr);
        return 0;
    }
    memcpy((void *)(uintptr_t)addr, data, n);
    return 1;
}

static int module_holds(const RtModule *m, uint64_t addr)
{
    // The subtraction is done after the lower bound is known, so it cannot wrap, and base + size
    // is never formed.
    return addr >= m->base && addr - m->base < m->size;
}

// Whether fn is a function entry of the main module: an address that the function table of the
// linked module at the main module's place holds.
static int main_function(uint64_t fn)
{
    RtModule mods[RT_MODULES_MAX];
    int n = rt_linked_modules(mods, RT_MODULES_MAX);
    for (int i = 0; i < n; i++) {
        const RtModule *m = &mods[i];
        // Both addresses must lie in the same module: a function of another linked module is
        // refused even though its address is valid.
        if (!module_holds(m, main_base) || !module_holds(m, fn))
            continue;
        // A binary search for the first entry not below fn, which relies on the table being in
        // ascending order. It ends at the table's end when all entries are lower, so that is
        // tested before *lo is read.
        const uint64_t *lo = m->addrs, *hi = m->addrs + m->count;
        while (lo < hi) {
            const uint64_t *mid = lo + (hi - lo) / 2;
            if (*mid < fn)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < m->addrs + m->count && *lo == fn;
    }
    return 0;
}

// --- parsing -----------------------------------------------------------------------------------

static const char *skip_blanks(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

// Parses one hex number after blanks and moves *s past it; on failure *s stays where it was. The
// test of the first character rejects signs, which strtoull would accept; a 0x prefix passes
// because it starts with a digit.
static int parse_hex(const char **s, uint64_t *v)
{
    const char *p = skip_blanks(*s);
    char *end;
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')))
        return 0;
    *v = strtoull(p, &end, 16);
    *s = end;
    return 1;
}

// The decimal counterpart of parse_hex, with the same treatment of signs and of *s on failure.
// Slots, table rows and milliseconds are decimal, while addresses and lengths are hex.
static int parse_unsigned(const char **s, unsigned long *v)
{
    const char *p = skip_blanks(*s);
    char *end;
    if (*p < '0' || *p > '9')
        return 0;
    *v = strtoul(p, &end, 10);
    *s = end;
    return 1;
}

static int parse_float(const char **s, float *v)
{
    char *end;
    *v = strtof(*s, &end);
    // strtof leaves end at the start when it found no number, which is how lists of floats end.
    if (end == *s)
        return 0;
    *s = end;
    return 1;
}

// The rest of a line as a text argument: without leading blanks, at most 127 characters.
static void text_arg(const char *s, char to[TEXT_ARG_MAX + 1])
{
    // Blanks at the end of the line stay part of the text, so they count in a search or a
    // comparison.
    snprintf(to, TEXT_ARG_MAX + 1, "%s", skip_blanks(s));
}

// --- memory commands ---------------------------------------------------------------------------

static void cmd_peek(const char *a)
{
    uint64_t addr, len;
    if (!parse_hex(&a, &addr) || !parse_hex(&a, &len))
        return;
    // The length is hex like the address, so 20 shows 32 bytes in two lines. A length that is no
    // multiple of 16 is rounded up to a full line.
    len = len < PEEK_MAX ? len : (uint64_t)PEEK_MAX;
    for (uint64_t i = 0; i < len; i += 16) {
        uint32_t w[4];
        float f[4];
        if (!guest_read(addr + i, w, sizeof w)) {
            say("  %llx: unreadable\n", (unsigned long long)(addr + i));
            return;
        }
        memcpy(f, w, sizeof f);
        say("  %llx: %08x %08x %08x %08x | %12.4g %12.4g %12.4g %12.4g\n",
            (unsigned long long)(addr + i), w[0], w[1], w[2], w[3], f[0], f[1], f[2], f[3]);
    }
}

static void cmd_pokef(const char *a)
{
    uint64_t addr;
    float f;
    if (!parse_hex(&a, &addr))
        return;
    for (uint64_t at = addr; parse_float(&a, &f); at += 4)
        poke(at, &f, sizeof f);
}

static void cmd_poke64(const char *a)
{
    uint64_t addr, v;
    if (parse_hex(&a, &addr) && parse_hex(&a, &v))
        poke(addr, &v, sizeof v);
}

// Tests one candidate place. It may read as many bytes at p as the width given to search, and no
// more.
typedef int (*Match)(const uint8_t *p, const void *ctx);

// Walks the guest heap in 64 KiB chunks (an unreadable one skipped whole) for places p, step
// bytes apart, whose width bytes lie in one chunk and match.
static void search(int step, int width, Match match, const void *ctx)
{
    // The walk covers the committed part of the heap, from its base up. Without a known base it
    // starts at 0, where unreadable chunks are passed over.
    uint64_t base = 0;
    if (!mem_info(MEM_INFO_HEAP_BASE, &base))
        base = 0;
    uint64_t end = base + mem_heap_committed();
    int hits = 0;
    for (uint64_t at = base; at < end && hits < HITS_MAX; at += CHUNK) {
        size_t n = end - at < CHUNK ? (size_t)(end - at) : (size_t)CHUNK;
        if (!guest_read(at, chunk, n))
            continue;
        for (size_t p = 0; p + (size_t)width <= n && hits < HITS_MAX; p += (size_t)step) {
            if (!match(chunk + p, ctx))
                continue;
            // Three floats are shown for each hit whatever was searched for, so width must be at
            // least 12 or this copy could run past the bytes just read.
            float f[3];
            memcpy(f, chunk + p, sizeof f);
            say("  %llx  %.2f %.2f %.2f\n", (unsigned long long)(at + p), f[0], f[1], f[2]);
            hits++;
        }
    }
    say("  %d hits\n", hits);
}

typedef struct FloatPair {
    float a, b, tolerance;
} FloatPair;

static int match_floats(const uint8_t *p, const void *ctx)
{
    const FloatPair *want = (const FloatPair *)ctx;
    float f[3];
    memcpy(f, p, sizeof f);
    // The second of the three floats is ignored, so a position can be found from its first and
    // third coordinate. The comparison is strict: a tolerance of 0 matches nothing, and neither
    // does a NaN.
    return fabsf(f[0] - want->a) < want->tolerance && fabsf(f[2] - want->b) < want->tolerance;
}

// Both ends are included; lo equal to hi searches for one exact value.
typedef struct WordRange {
    uint64_t lo, hi;
} WordRange;

static int match_word(const uint8_t *p, const void *ctx)
{
    const WordRange *want = (const WordRange *)ctx;
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v >= want->lo && v <= want->hi;
}

static int match_text(const uint8_t *p, const void *ctx)
{
    const char *text = (const char *)ctx;
    // The terminator is not compared, so the text is also found inside a longer one. cmd_finds
    // passes a width of at least the text's length, which keeps the comparison inside the chunk.
    return memcmp(p, text, strlen(text)) == 0;
}

static void cmd_findf(const char *a)
{
    FloatPair want;
    a = skip_blanks(a);
    if (parse_float(&a, &want.a) && parse_float(&a, &want.b) && parse_float(&a, &want.tolerance))
        search(4, 12, match_floats, &want);
}

static void cmd_findq(const char *a)
{
    WordRange want;
    if (parse_hex(&a, &want.lo)) {
        want.hi = want.lo;
        search(8, 12, match_word, &want);
    }
}

static void cmd_findp(const char *a)
{
    uint64_t value, range;
    if (!parse_hex(&a, &value) || !parse_hex(&a, &range))
        return;
    // Finds pointers to the value or to at most range bytes below it, such as the start of an
    // object that holds the address: 5000 with range 100 accepts 4F00 to 5000. The lower end stops
    // at 0 instead of wrapping.
    WordRange want = {value >= range ? value - range : 0, value};
    search(8, 12, match_word, &want);
}

static void cmd_finds(const char *a)
{
    char text[TEXT_ARG_MAX + 1];
    text_arg(a, text);
    int len = (int)strlen(text);
    if (len)
        search(1, len < 13 ? 12 : len, match_text, text);
}

// --- game calls --------------------------------------------------------------------------------

static void gc_queue(uint64_t fn, int n, uint64_t a0, uint64_t a1)
{
    if (gc_n < GC_MAX)
        gc[gc_n++] = {fn, n, {a0, a1}, 0};
}

// Hands the queued calls to the next game thread that enters the observed function; 1 when one
// ran them (their results are in gc), 0 when none took them within a second.
static int gc_run(void)
{
    // The release makes the filled gc and gc_n visible to the game thread whose exchange in
    // gc_observe takes the request. Nothing in gc may be changed from here until this function
    // returns.
    gc_state.store(GC_REQUESTED, std::memory_order_release);
    for (int i = 0; i < CALL_WAIT_MS && gc_state.load(std::memory_order_acquire) != GC_DONE; i++)
        plat_sleep_ms(1);
    int requested = GC_REQUESTED;
    // Either this exchange or the one in gc_observe wins. If this one does, no game thread can
    // start the calls any more and the caller may reuse gc; if it fails, a thread has taken them
    // and their results must be awaited.
    if (gc_state.compare_exchange_strong(requested, GC_IDLE, std::memory_order_acq_rel))
        return 0;
    // There is no time limit here: a call that has begun cannot be withdrawn, and the game thread
    // still writes to gc.
    while (gc_state.load(std::memory_order_acquire) == GC_RUNNING)
        plat_sleep_ms(1);
    gc_state.store(GC_IDLE, std::memory_order_release);
    return 1;
}

// On a game thread, at every entry of the observed function: runs the requested calls with the
// thread's registers restored after each, so the function goes on as if nothing ran.
static void gc_observe(Cpu *c)
{
    int requested = GC_REQUESTED;
    // Exactly one thread takes a request. When a called function itself enters the observed
    // function, the state is RUNNING, so the nested entry returns at once and does not run the
    // queue again.
    if (!gc_state.compare_exchange_strong(requested, GC_RUNNING, std::memory_order_acq_rel))
        return;
    // The whole state is copied, vector registers and stack pointer included. Restoring it after
    // each call also gives the next call the same starting state.
    Cpu saved = *c;
    for (int i = 0; i < gc_n; i++) {
        gc[i].ret = rt_call(c, gc[i].fn, gc[i].n, gc[i].a[0], gc[i].a[1]);
        *c = saved;
    }
    gc_state.store(GC_DONE, std::memory_order_release);
}

// The offset is relative to the main module, and up to two hex arguments follow; further ones are
// ignored. The number actually given is passed on as the argument count.
static void cmd_gcall(const char *a)
{
    uint64_t offset, args[2] = {0, 0};
    if (!parse_hex(&a, &offset))
        return;
    int n = 0;
    while (n < 2 && parse_hex(&a, &args[n]))
        n++;
    uint64_t fn = main_base + offset;
    if (!main_function(fn)) {
        say("  %llx is no function of the main module\n", (unsigned long long)fn);
        return;
    }
    gc_n = 0;
    gc_queue(fn, n, args[0], args[1]);
    if (gc_run())
        say("  = %llx\n", (unsigned long long)gc[0].ret);
    else
        say("  no game thread took the call\n");
    gc_n = 0;
}

// --- objects -----------------------------------------------------------------------------------

typedef struct Objects {
    uint32_t live[SLOTS / 32];
    uint64_t entries;
} Objects;

// Follows main module -> holder -> object manager, then copies the live bitmap and keeps the
// address of the entries. The bitmap is a snapshot: a slot may be freed after it, so entries are
// still read through the checked reads.
static int objects_read(Objects *o)
{
    uint64_t holder, om, bits;
    return follow(main_base + OFF_OBJECTS, &holder) && follow(holder, &om) &&
           follow(om + OM_LIVE, &bits) && follow(om + OM_ENTRIES, &o->entries) &&
           guest_read(bits, o->live, sizeof o->live);
}

static int slot_live(const Objects *o, unsigned slot)
{
    // One bit per slot, lowest bit first: slot 37 is bit 5 of word 1.
    return slot < SLOTS && (o->live[slot / 32] >> (slot % 32) & 1);
}

static uint64_t entry_of(const Objects *o, unsigned slot)
{
    return o->entries + (uint64_t)slot * ENTRY_BYTES;
}

// The entry's body and its position, through entry -> A -> B -> body.
static int body_of(uint64_t entry, uint64_t *body, float pos[3])
{
    // A broken link anywhere gives 0. The position is read last, so *body may already be set when
    // the result is 0.
    uint64_t a, b;
    return follow(entry + ENTRY_A, &a) && follow(a + A_B, &b) && follow(b + B_BODY, body) &&
           guest_read(*body + BODY_POSITION, pos, 3 * sizeof(float));
}

// The 12-byte name, printable characters only.
static void object_name(uint64_t entry, char name[NAME_BYTES + 1])
{
    // The buffer is one byte longer than the field, so a name that fills all 12 bytes is still
    // terminated.
    memset(name, 0, NAME_BYTES + 1);
    if (!guest_read(entry + ENTRY_NAME, name, NAME_BYTES))
        memset(name, 0, NAME_BYTES);
    for (char *c = name; *c; c++)
        if ((unsigned char)*c < 32 || (unsigned char)*c > 126)
            *c = '.';
}

static void cmd_objs(const char *a)
{
    (void)a;
    Objects o;
    if (!objects_read(&o))
        return;
    for (unsigned slot = 0; slot < SLOTS; slot++) {
        uint64_t body;
        float pos[3];
        // A live slot without a complete chain to a body has no position and is left out of the
        // list.
        if (!slot_live(&o, slot) || !body_of(entry_of(&o, slot), &body, pos))
            continue;
        char name[NAME_BYTES + 1];
        object_name(entry_of(&o, slot), name);
        say("  %4u h %llx %-12s pos %.2f %.2f %.2f\n", slot,
            (unsigned long long)guest_u64_or_0(entry_of(&o, slot) + ENTRY_HANDLE), name, pos[0],
            pos[1], pos[2]);
    }
}

// Moves the player's body to (x, y, z); its two position records are written together.
static void teleport(uint64_t body, const float to[3])
{
    // Both records are checked before either is written, so a refusal leaves the old position
    // whole rather than half moved.
    if (!writable(body + BODY_TELEPORT, 3 * sizeof(float)) ||
        !writable(body + BODY_POSITION, 3 * sizeof(float))) {
        say("  %llx: not writable\n", (unsigned long long)body);
        return;
    }
    memcpy((void *)(uintptr_t)(body + BODY_TELEPORT), to, 3 * sizeof(float));
    memcpy((void *)(uintptr_t)(body + BODY_POSITION), to, 3 * sizeof(float));
    say("  to %.2f %.2f %.2f\n", to[0], to[1], to[2]);
}

static void cmd_tp(const char *a)
{
    float to[3];
    Objects o;
    uint64_t body;
    float pos[3];
    a = skip_blanks(a);
    if (!parse_float(&a, &to[0]) || !parse_float(&a, &to[1]) || !parse_float(&a, &to[2]) ||
        !objects_read(&o) || !body_of(entry_of(&o, 0), &body, pos))
        return;
    teleport(body, to);
}

static void cmd_tpto(const char *a)
{
    unsigned long slot;
    // The distance used when the line gives none.
    float distance = 8, pos[3], target[3];
    Objects o;
    uint64_t player, body;
    // The range is checked on the full unsigned long, before the casts to unsigned below could cut
    // a huge number down to a valid slot.
    if (!parse_unsigned(&a, &slot) || slot >= SLOTS)
        return;
    a = skip_blanks(a);
    if (*a && !parse_float(&a, &distance))
        return;
    if (!objects_read(&o) || !body_of(entry_of(&o, 0), &player, pos))
        return;
    if (!slot_live(&o, (unsigned)slot) || !body_of(entry_of(&o, (unsigned)slot), &body, target)) {
        say("  slot %u has no position\n", (unsigned)slot);
        return;
    }
    // Lands beside and above the target instead of inside it: a target at (10, 0, 5) with the
    // default distance gives (18, 2, 5).
    target[0] += distance;
    target[1] += 2.0f;
    teleport(player, target);
}

// --- battle characters -------------------------------------------------------------------------

static int battle_manager(uint64_t *bm)
{
    uint64_t holder;
    return follow(main_base + OFF_BATTLE, &holder) && follow(holder, bm);
}

static uint64_t battle_count(uint64_t bm)
{
    uint64_t n = guest_u64_or_0(bm + BM_COUNT);
    // The count comes from guest memory, so it is capped before it bounds a loop.
    return n < BATTLE_MAX ? n : (uint64_t)BATTLE_MAX;
}

// Goes from a place in the battle order to its record: when the order byte at place i is 3, the
// record is at bm + 3 * 4560 = bm + 13680. *k receives that record number.
static uint64_t battle_record(uint64_t bm, uint64_t i, unsigned *k)
{
    uint8_t number = 0;
    guest_read(bm + BM_ORDER + i, &number, 1);
    *k = number;
    return bm + (uint64_t)number * RECORD_BYTES;
}

static unsigned arrange_of(uint64_t record)
{
    uint16_t id = 0;
    guest_read(record + RECORD_ARRANGE, &id, sizeof id);
    return id;
}

// The arrange id of the battle character with that handle; 0 without one.
static unsigned battle_arrange(uint64_t handle)
{
    uint64_t bm;
    if (!battle_manager(&bm))
        return 0;
    for (uint64_t i = 0, n = battle_count(bm); i < n; i++) {
        unsigned k;
        uint64_t record = battle_record(bm, i, &k);
        if (guest_u64_or_0(record + RECORD_HANDLE) == handle)
            return arrange_of(record);
    }
    return 0;
}

static void cmd_bchars(const char *a)
{
    (void)a;
    uint64_t bm = 0;
    int known = battle_manager(&bm);
    // The count is printed as stored, while the loop below uses the capped one, so an odd value
    // stays visible.
    uint64_t count = known ? guest_u64_or_0(bm + BM_COUNT) : 0;
    say("  count %llu\n", (unsigned long long)count);
    for (uint64_t i = 0, n = known ? battle_count(bm) : 0; i < n; i++) {
        unsigned k;
        uint64_t record = battle_record(bm, i, &k);
        say("  %2llu record %2u at %llx h %llx arrange %u\n", (unsigned long long)i, k,
            (unsigned long long)record, (unsigned long long)guest_u64_or_0(record + RECORD_HANDLE),
            arrange_of(record));
    }
}

// --- data tables -------------------------------------------------------------------------------

typedef struct Kmet {
    // Address of the table in guest memory. The offsets in its header, columns and text cells
    // count from here.
    uint64_t at;
    uint16_t row_bytes, first_row, rows, first_id, columns_at, columns;
} Kmet;

enum {
    KMET_NAME = 6,
    KMET_ROW_BYTES = 8,
    KMET_FIRST_ROW = 14,
    KMET_ROWS = 16,
    KMET_FIRST_ID = 18,
    KMET_COLUMNS_AT = 32,
    KMET_COLUMNS = 34,
    KMET_HEADER = 36,
    KMET_NAME_MIN = 36,
    KMET_NAME_MAX = 512,
    COLUMN_BYTES = 6,
    // The column kind whose values kmet_value can read; other kinds give no value.
    KIND_PLAIN = 1,
    TYPE_TEXT = 7,
};

static uint16_t u16_of(const uint8_t *p)
{
    // Copied bytewise because the fields of a table need not be aligned in the buffer.
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static int kmet_read(uint64_t at, Kmet *k)
{
    uint8_t h[KMET_HEADER];
    // Address 0 stands for a table that was not found, so the result of kmet_table can be passed
    // in directly.
    if (!at || !guest_read(at, h, sizeof h))
        return 0;
    *k = {at,
          u16_of(h + KMET_ROW_BYTES),
          u16_of(h + KMET_FIRST_ROW),
          u16_of(h + KMET_ROWS),
          u16_of(h + KMET_FIRST_ID),
          u16_of(h + KMET_COLUMNS_AT),
          u16_of(h + KMET_COLUMNS)};
    return 1;
}

// Whether a table with that name starts at p (whose first 36 bytes lie in the chunk).
static int kmet_named(uint64_t at, const uint8_t *p, const char *name)
{
    uint16_t off = u16_of(p + KMET_NAME);
    if (memcmp(p, KMET_MAGIC, sizeof KMET_MAGIC) != 0 || off < KMET_NAME_MIN || off > KMET_NAME_MAX)
        return 0;
    char found[KMET_NAME_CAP + 1];
    // The terminator is compared too, so a name that merely begins with the wanted one does not
    // match. The name is read from guest memory rather than from the chunk, as it may lie beyond
    // the chunk's end.
    size_t n = strlen(name) + 1;
    return n <= sizeof found && guest_read(at + off, found, n) && memcmp(found, name, n) == 0;
}

static uint64_t kmet_search(const char *name)
{
    uint64_t base = 0;
    if (!mem_info(MEM_INFO_HEAP_BASE, &base))
        base = 0;
    uint64_t end = base + mem_heap_committed();
    for (uint64_t at = base; at < end; at += CHUNK) {
        size_t n = end - at < CHUNK ? (size_t)(end - at) : (size_t)CHUNK;
        if (!guest_read(at, chunk, n))
            continue;
        // Tables are looked for at multiples of 4 bytes. The 64-byte margin keeps the header
        // fields that kmet_named reads inside the chunk.
        for (size_t p = 0; p + 64 <= n; p += 4)
            if (kmet_named(at + p, chunk + p, name))
                return at + p;
    }
    return 0;
}

// The table of that name; found tables are cached, a missing one is searched for again.
static uint64_t kmet_table(const char *name)
{
    for (int i = 0; i < kmet_n; i++)
        if (strcmp(kmet_cache[i].name, name) == 0)
            return kmet_cache[i].at;
    uint64_t at = kmet_search(name);
    // With a full cache the table is still returned, at the cost of a heap search each time. Names
    // fit the cache because cmd_kmet refuses names of 32 characters or more.
    if (at && kmet_n < KMET_CACHE) {
        snprintf(kmet_cache[kmet_n].name, KMET_NAME_CAP, "%s", name);
        kmet_cache[kmet_n++].at = at;
    }
    return at;
}

// A column record is 6 bytes: the offset of its descriptor comes first and the offset of its name
// is in the last two. An unreadable record leaves the name empty.
static void column_name(const Kmet *k, int i, char name[GUEST_TEXT_CAP])
{
    uint8_t col[COLUMN_BYTES];
    name[0] = 0;
    if (guest_read(k->at + k->columns_at + (uint64_t)i * COLUMN_BYTES, col, sizeof col))
        guest_text(k->at + u16_of(col + 4), name, GUEST_TEXT_CAP);
}

// The value of column i in row id `row`; -1 (type 0) when there is none. A text's value is its
// address, 0 for a text offset of 0.
static int64_t kmet_value(const Kmet *k, unsigned row, int i, int *type)
{
    uint8_t col[COLUMN_BYTES], desc[4];
    *type = 0;
    // The descriptor holds the kind, the type and, in its last two bytes, the value's offset
    // within a row. Types outside 1 to 7 are refused here because the type indexes the widths
    // below.
    if (row < k->first_id || row >= (unsigned)k->first_id + k->rows ||
        !guest_read(k->at + k->columns_at + (uint64_t)i * COLUMN_BYTES, col, sizeof col) ||
        !guest_read(k->at + u16_of(col), desc, sizeof desc) || desc[0] != KIND_PLAIN ||
        desc[1] < 1 || desc[1] > TYPE_TEXT)
        return -1;
    // Row ids start at first_id, not 0. With first_id 100, first_row 200, 20-byte rows and a value
    // offset of 4, row 105 is read at 200 + 5 * 20 + 4 = 304 bytes into the table.
    uint64_t at =
        k->at + k->first_row + (uint64_t)(row - k->first_id) * k->row_bytes + u16_of(desc + 2);
    static const int widths[TYPE_TEXT + 1] = {0, 1, 2, 4, 1, 2, 4, 4};
    // Cleared first because a narrow value fills only the low bytes.
    uint32_t raw = 0;
    if (!guest_read(at, &raw, (size_t)widths[desc[1]]))
        return -1;
    *type = desc[1];
    // Types 1 to 3 are unsigned and 4 to 6 are the signed ones of the same widths: a byte FF is
    // 255 as type 1 and -1 as type 4. A stored -1 thus looks like no value, and *type tells them
    // apart.
    switch (desc[1]) {
    case 4:
        return (int8_t)raw;
    case 5:
        return (int16_t)raw;
    case 6:
        return (int32_t)raw;
    case TYPE_TEXT:
        return raw ? (int64_t)(k->at + raw) : 0;
    default:
        return raw;
    }
}

static int kmet_column(const Kmet *k, const char *column)
{
    char name[GUEST_TEXT_CAP];
    for (int i = 0; i < k->columns; i++) {
        column_name(k, i, name);
        if (strcmp(name, column) == 0)
            return i;
    }
    return -1;
}

// Looks one value up by column name, with the same result as kmet_value. A missing table or column
// also gives -1 and type 0.
static int64_t kmet_get(uint64_t table, unsigned row, const char *column, int *type)
{
    Kmet k;
    *type = 0;
    if (!kmet_read(table, &k) || !k.columns)
        return -1;
    int i = kmet_column(&k, column);
    return i < 0 ? -1 : kmet_value(&k, row, i, type);
}

static void kmet_rows_equal(const Kmet *k, const char *column, const char *value)
{
    int i = kmet_column(k, column), shown = 0;
    // Base 0 lets the value be written in decimal or, with 0x, in hex. The number is used for
    // numeric columns and the text itself for text columns.
    long long number = strtoll(value, NULL, 0);
    // An unknown column has index -1, so the loop does not start and nothing is listed.
    for (unsigned row = k->first_id; i >= 0 && row < (unsigned)k->first_id + k->rows; row++) {
        int type;
        int64_t v = kmet_value(k, row, i, &type);
        char text[GUEST_TEXT_CAP] = "";
        if (type == TYPE_TEXT && v)
            guest_text((uint64_t)v, text, sizeof text);
        int equal = type == TYPE_TEXT ? v && strcmp(text, value) == 0 : type && v == number;
        if (equal && shown++ < KMET_ROWS_MAX)
            say("  row %u\n", row);
    }
}

static void kmet_row(const Kmet *k, unsigned row)
{
    unsigned last = (unsigned)k->first_id + k->rows - 1;
    // The test for zero rows is needed by itself: with first_id 0 as well, last wraps to the
    // largest unsigned and the range test would accept any row.
    if (row < k->first_id || row > last || !k->rows) {
        say("  no row %u (%u..%u)\n", row, (unsigned)k->first_id, last);
        return;
    }
    for (int i = 0; i < k->columns; i++) {
        char name[GUEST_TEXT_CAP], text[GUEST_TEXT_CAP];
        int type;
        column_name(k, i, name);
        int64_t v = kmet_value(k, row, i, &type);
        if (type == TYPE_TEXT && v) {
            guest_text((uint64_t)v, text, sizeof text);
            say("  %s = \"%s\"\n", name, text);
        } else {
            say("  %s = %lld\n", name, (long long)v);
        }
    }
}

// "table column = value" lists the rows whose column holds the value; "table row" shows a row.
static void cmd_kmet(const char *a)
{
    char table[KMET_NAME_CAP], column[KMET_NAME_CAP] = "", value[TEXT_ARG_MAX + 1];
    unsigned long row = 0;
    a = skip_blanks(a);
    size_t n = strcspn(a, " \t=");
    if (!n || n >= sizeof table)
        return;
    snprintf(table, sizeof table, "%.*s", (int)n, a);
    a = skip_blanks(a + n);
    // The equals sign decides between the two forms of the command.
    const char *eq = strchr(a, '=');
    if (eq) {
        size_t c = strcspn(a, " \t=");
        // Exactly one word may stand between the table and the equals sign: "T a = 5" passes,
        // while "T = 5" and "T a b = 5" are dropped.
        if (!c || c >= sizeof column || *skip_blanks(a + c) != '=')
            return;
        snprintf(column, sizeof column, "%.*s", (int)c, a);
        text_arg(eq + 1, value);
    } else if (!parse_unsigned(&a, &row)) {
        return;
    }
    Kmet k;
    if (!kmet_read(kmet_table(table), &k)) {
        say("  no table %s\n", table);
        return;
    }
    if (eq)
        kmet_rows_equal(&k, column, value);
    else
        kmet_row(&k, (unsigned)row);
}

// --- enemies near the player -------------------------------------------------------------------

typedef struct Nearby {
    unsigned slot;
    uint64_t entry, handle;
    float distance;
    float pos[3];
} Nearby;

// Keeps the list sorted by distance, at most NEAR_MAX long.
static void nearby_add(Nearby *list, int *n, const Nearby *e)
{
    // A full list takes only an entry nearer than its last one, which is then overwritten.
    if (*n == NEAR_MAX && !(e->distance < list[NEAR_MAX - 1].distance))
        return;
    int i = *n < NEAR_MAX ? (*n)++ : NEAR_MAX - 1;
    // Shifts farther entries up by one: adding 7 to 5, 9 moves the 9 and gives 5, 7, 9. Equal
    // distances do not shift, so they stay in slot order.
    for (; i > 0 && list[i - 1].distance > e->distance; i--)
        list[i] = list[i - 1];
    list[i] = *e;
}

static int nearby_list(const Objects *o, const float player[3], float radius, Nearby *list)
{
    int n = 0;
    // Starts at 1 because slot 0 is the player.
    for (unsigned slot = 1; slot < SLOTS; slot++) {
        Nearby e = {slot, entry_of(o, slot), 0, 0, {0, 0, 0}};
        char name[2];
        uint64_t body;
        // Enemies are told by an object name that starts with "en".
        if (!slot_live(o, slot) || !guest_read(e.entry + ENTRY_NAME, name, 2) || name[0] != 'e' ||
            name[1] != 'n' || !body_of(e.entry, &body, e.pos))
            continue;
        float dx = e.pos[0] - player[0], dy = e.pos[1] - player[1], dz = e.pos[2] - player[2];
        e.distance = sqrtf(dx * dx + dy * dy + dz * dz);
        e.handle = guest_u64_or_0(e.entry + ENTRY_HANDLE);
        // A NaN distance fails this test, so it never enters the sorted list.
        if (e.distance <= radius)
            nearby_add(list, &n, &e);
    }
    return n;
}

// The enemy's name text from the two data tables, "?" without one.
static void enemy_name(uint64_t arrange_table, uint64_t names_table, unsigned arrange,
                       char name[GUEST_TEXT_CAP])
{
    int type;
    snprintf(name, GUEST_TEXT_CAP, "?");
    // Two lookups: the arrange id is a row of the first table, whose "Name" value is a row id of
    // the second, whose "name" is the text. For example, id 12 with "Name" 40 shows the text of
    // row 40. Id 0, meaning no battle character, skips both.
    int64_t t = arrange ? kmet_get(arrange_table, arrange, "Name", &type) : -1;
    int64_t text = t >= 1 ? kmet_get(names_table, (unsigned)t, "name", &type) : -1;
    if (text >= 1 && type == TYPE_TEXT)
        guest_text((uint64_t)text, name, GUEST_TEXT_CAP);
}

static void cmd_near(const char *a)
{
    float radius = 300, player[3];
    a = skip_blanks(a);
    if (*a && !parse_float(&a, &radius))
        return;
    Objects o;
    uint64_t body;
    if (!objects_read(&o) || !body_of(entry_of(&o, 0), &body, player))
        return;
    Nearby list[NEAR_MAX];
    int n = nearby_list(&o, player, radius, list);
    say("  player %.2f %.2f %.2f\n", player[0], player[1], player[2]);
    uint64_t level = main_base + OFF_LEVEL;
    gc_n = 0;
    // Calls are queued in list order, so gc[i] belongs to list[i]. When the level function is not
    // in the function table nothing is queued, no request is made and the levels show as -1.
    for (int i = 0; i < n && main_function(level); i++)
        gc_queue(level, 1, list[i].handle, 0);
    // One request covers the whole list, so all the levels are read within a single entry of the
    // observed function.
    int ran = gc_n && gc_run();
    uint64_t arrange_table = kmet_table("CHR_EnArrange"), names_table = kmet_table("fld_enemyname");
    for (int i = 0; i < n; i++) {
        unsigned arrange = battle_arrange(list[i].handle);
        char name[GUEST_TEXT_CAP], object[NAME_BYTES + 1];
        enemy_name(arrange_table, names_table, arrange, name);
        object_name(list[i].entry, object);
        // The position read again after the calls; the one found before when the chain broke.
        body_of(list[i].entry, &body, list[i].pos);
        // The distance is the one the list was sorted by, from before the calls, so it may differ
        // slightly from the position printed beside it.
        say("  slot %4u %-24s Lv %3d  %-12s arrange %4u %7.1f away  pos %.2f %.2f %.2f\n",
            list[i].slot, name, ran ? (int32_t)gc[i].ret : -1, object, arrange, list[i].distance,
            list[i].pos[0], list[i].pos[1], list[i].pos[2]);
    }
    gc_n = 0;
}

// --- screenshots and held buttons --------------------------------------------------------------

static void cmd_shot(const char *a)
{
    (void)a;
    // Frame 42 gives "f00042.png" in the console's folder. A path that does not fit is refused
    // rather than cut, and no screenshot is requested.
    int n = frame.shot && frame.len ? snprintf(frame.shot, frame.len, "%s/f%05llu.png", dir,
                                               (unsigned long long)frame.n)
                                    : -1;
    if (n < 0 || (size_t)n >= frame.len) {
        say("  the screenshot's path does not fit in %zu bytes\n", frame.len);
        return;
    }
    say("  %s\n", frame.shot);
    frame.shot_asked = 1;
}

static void cmd_hold(const char *a)
{
    unsigned long ms;
    if (!parse_unsigned(&a, &ms))
        return;
    // The buttons and their end time change together under the lock, so dbgcon_hold never pairs
    // new buttons with an old time. A new hold replaces the running one, and "hold 0" ends it.
    plat_mutex_lock(&hold_lock);
    snprintf(hold_buttons, sizeof hold_buttons, "%s", a);
    hold_until = now_ms() + ms;
    plat_mutex_unlock(&hold_lock);
}

// Copies the held buttons, terminator included, and returns 1 while a hold lasts. Otherwise it
// returns 0 and leaves the buffer untouched.
int dbgcon_hold(char *buttons, size_t len)
{
    if (!dir)
        return 0;
    plat_mutex_lock(&hold_lock);
    int held = hold_until && now_ms() < hold_until;
    size_t n = strlen(hold_buttons);
    if (held && n >= len) {
        RT_LOG_ONCE("debug console: the held buttons do not fit in %zu bytes; they are not held",
                    len);
        held = 0;
    }
    if (held)
        memcpy(buttons, hold_buttons, n + 1);
    plat_mutex_unlock(&hold_lock);
    return held;
}

// --- the command file --------------------------------------------------------------------------

typedef void (*Command)(const char *args);

typedef struct CommandRow {
    const char *name;
    Command run;
    int game; // only with the build "ZYQ 3.0.1"
} CommandRow;

static const CommandRow COMMANDS[] = {
    {"peek", cmd_peek, 0},     {"pokef", cmd_pokef, 0}, {"poke64", cmd_poke64, 0},
    {"findf", cmd_findf, 0},   {"findq", cmd_findq, 0}, {"findp", cmd_findp, 0},
    {"finds", cmd_finds, 0},   {"gcall", cmd_gcall, 1}, {"objs", cmd_objs, 1},
    {"near", cmd_near, 1},     {"tp", cmd_tp, 1},       {"tpto", cmd_tpto, 1},
    {"bchars", cmd_bchars, 1}, {"kmet", cmd_kmet, 1},   {"shot", cmd_shot, 0},
    {"hold", cmd_hold, 0},
};

// The word is not terminated, as its arguments follow it in the line. Comparing the lengths first
// keeps "tp" from matching "tpto".
static const CommandRow *command_named(const char *word, size_t n)
{
    for (const CommandRow &c : COMMANDS)
        if (strlen(c.name) == n && memcmp(c.name, word, n) == 0)
            return &c;
    return NULL;
}

static void run_line(char *line)
{
    // Also drops the carriage return of a file with CRLF line ends, which would otherwise become
    // part of the last argument.
    line[strcspn(line, "\r\n")] = 0;
    const char *word = skip_blanks(line);
    if (!*word)
        return;
    say("> %s\n", line);
    size_t n = strcspn(word, " \t");
    const CommandRow *c = n <= WORD_MAX ? command_named(word, n) : NULL;
    if (!c)
        say("  unknown command\n");
    else if (c->game && !game_ok)
        say("  needs %s\n", GAME);
    else
        c->run(word + n);
}

// Reads a file line by line; each line's first 511 characters, the rest of a longer line dropped.
typedef struct LineReader {
    PlatFile f;
    uint64_t off;
    char buf[4096];
    size_t len, at;
} LineReader;

static int reader_byte(LineReader *r, char *c)
{
    if (r->at == r->len) {
        // A read error counts as the end of the file.
        int64_t k = plat_file_pread(r->f, r->buf, sizeof r->buf, r->off);
        if (k <= 0)
            return 0;
        r->off += (uint64_t)k;
        r->len = (size_t)k;
        r->at = 0;
    }
    *c = r->buf[r->at++];
    return 1;
}

// Returns 0 only at the end of the file: an empty line gives 1 with an empty text, and a last line
// without a newline is still delivered.
static int line_next(LineReader *r, char line[LINE_CAP])
{
    size_t n = 0;
    char c;
    int any = 0;
    while (reader_byte(r, &c)) {
        any = 1;
        if (c == '\n')
            break;
        if (n < LINE_CAP - 1)
            line[n++] = c;
    }
    line[n] = 0;
    return any;
}

// Polls for the command file at most once in 200 ms, runs its lines in order on the calling thread
// and returns 1 when one of them asked for a screenshot. The caller is held up meanwhile, for a
// second or more when a game call waits.
int dbgcon_frame(uint64_t n, char *shot, size_t len)
{
    if (!dir)
        return 0;
    uint64_t now = now_ms();
    if (now - last_run < RUN_EVERY_MS)
        return 0;
    last_run = now;
    PlatFile cmd = plat_file_open(cmd_path);
    if (!cmd)
        return 0;
    if (!out_open()) {
        rt_log("debug console: cannot open %s; the commands of %s are dropped", out_path, cmd_path);
        plat_file_close(cmd);
        // The commands are deleted even though they did not run; otherwise this would be tried and
        // logged again at each poll.
        plat_file_delete(cmd_path);
        return 0;
    }
    frame = {n, shot, len, 0};
    LineReader reader = {};
    reader.f = cmd;
    char line[LINE_CAP];
    while (line_next(&reader, line))
        run_line(line);
    // Marks the end of the answers and is written before the command file is deleted, so a reader
    // can wait for either sign.
    say("= done\n");
    plat_file_close(out);
    out = NULL;
    // The file is closed before it is deleted, since some platforms refuse to delete an open file.
    plat_file_close(cmd);
    plat_file_delete(cmd_path);
    return frame.shot_asked;
}

// --- start -------------------------------------------------------------------------------------

// One build check: the 8 code bytes at main+offset. A readable mismatch is logged.
static int build_check(uint64_t offset, uint64_t want)
{
    uint32_t w[2];
    if (!guest_read(main_base + offset, w, sizeof w))
        return 0;
    // The first word goes into the low half, which matches the order of the CHECK constants.
    uint64_t found = (uint64_t)w[1] << 32 | w[0];
    if (found != want)
        rt_log("debug console: main+%#llx starts %08x %08x", (unsigned long long)offset, w[0],
               w[1]);
    return found == want;
}

static int path_in(char *to, const char *folder, const char *file)
{
    int n = snprintf(to, PATH_CAP, "%s/%s", folder, file);
    // snprintf returns the length the full path would need, so a cut path is recognised and
    // refused.
    return n >= 0 && n < PATH_CAP;
}

// Turns the console on when ZYQ_DEBUG_CONSOLE names a folder. The folder string is kept by pointer
// in dir, not copied.
void dbgcon_init(void)
{
    const char *folder = cfg_get("ZYQ_DEBUG_CONSOLE");
    if (!folder)
        return;
    if (!path_in(cmd_path, folder, "cmd.txt") || !path_in(out_path, folder, "out.txt")) {
        rt_log(
            "debug console: off: the folder's path is too long for its files (%zu characters): %s",
            strlen(folder), folder);
        return;
    }
    plat_file_mkdir_p(folder);
    // Set only after both paths are known to fit, because a non-NULL dir is what makes the other
    // entry points use them.
    dir = folder;
    // The console places the main module at a fixed address; the loader's table says where it
    // lies in this address space.
    const RtLoaded *m = ldr_module_named("main");
    main_base = m ? m->base : CONSOLE_MAIN_BASE;
    // Both checks run, so that both mismatches are logged.
    game_ok = build_check(OFF_CALL_GATE, CHECK_CALL_GATE) & build_check(OFF_LEVEL, CHECK_LEVEL);
    // The hook is placed only when both checks matched, as the offset means nothing in another
    // build. Without it no request would be taken, and game_ok keeps the game commands from
    // running.
    if (game_ok)
        fnhook_observe(main_base + OFF_CALL_GATE, gc_observe);
    rt_log("debug console: %s/cmd.txt%s", folder,
           game_ok ? "" : " (not ZYQ 3.0.1: memory commands only)");
}
