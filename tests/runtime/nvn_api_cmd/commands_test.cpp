// The command buffer commands: every recording entry is called on a command buffer over guest
// memory at a fixed address, its recording is sealed, and the records between the OP_BEGIN and
// the OP_END are compared byte for byte with the expected ones, together with the charge to the
// command memory. Then the entries that end the process, those that log and drop, the six that
// are ignored, the draw-callers lines, and one recording replayed by the null back end.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/child.h"
#include "tests/support/command_buffer.h"
#include "tests/support/guest_arena.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/op_stream.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

// --- guest memory ------------------------------------------------------------------------------

static const size_t ARENA_SIZE = 0x40000;

// Where the objects and arrays the entries read lie in the arena.
enum : uint64_t {
    // Each object has the gap up to the next offset to itself, so one that is added or enlarged
    // has to fit its gap. RECTS is exactly full: 16 rectangles of 16 bytes end at 0x1900, where
    // RANGES starts. The stack frames of the draw-callers tests share this arena, from offset
    // 0x8000.
    CMDBUF = GUEST_ARENA,
    TEX_A = GUEST_ARENA + 0x1000, // 64 x 32
    TEX_B = GUEST_ARENA + 0x1080, // 32 x 16
    TEX_D = GUEST_ARENA + 0x1100, // the depth target
    VIEW_A = GUEST_ARENA + 0x1200,
    VIEW_D = GUEST_ARENA + 0x1210,
    // Room for eight 8-byte pointers before VIEW_PTRS, of which fill_arena writes two. The
    // SetRenderTargets case with a count of 9 expects the other six to read as null.
    TEX_PTRS = GUEST_ARENA + 0x1300,
    VIEW_PTRS = GUEST_ARENA + 0x1340,
    REGION_A = GUEST_ARENA + 0x1400,
    REGION_B = GUEST_ARENA + 0x1420,
    WORDS = GUEST_ARENA + 0x1500, // four 32-bit colour words
    // Holds 64 floats. Depending on the entry under test they are read as viewports of four, depth
    // ranges of two, or one blend colour.
    FLOATS = GUEST_ARENA + 0x1600,
    RECTS = GUEST_ARENA + 0x1800,  // identical rectangles
    RANGES = GUEST_ARENA + 0x1900, // NVNbufferRange entries
    // Holds 33 handles, one more than the 32 that the array binds accept, so the case with a count
    // of 33 still points at filled memory.
    HANDLES = GUEST_ARENA + 0x1C00,
    VATTRS = GUEST_ARENA + 0x1E00,
    VSTREAMS = GUEST_ARENA + 0x1E80,
    // State binds copy between 4 and 10 bytes from here. The bytes after those are non-zero, so a
    // copy that runs too long shows up in the record.
    STATE = GUEST_ARENA + 0x2000, // a state object of 24 distinct bytes
    EVENT = GUEST_ARENA + 0x2100,
    UB_DATA = GUEST_ARENA + 0x2200,
    DIFFERING = GUEST_ARENA + 0x2300, // two rectangles, or two depth ranges, that differ
    POOL_MEM = GUEST_ARENA + 0x10000, // storage of the memory pool of the null back-end case
    POOL_SIZE = 0x10000,
};

// The guest return address every entry is called with.
static const uint64_t LR = 0x7100ABCDE0ull;
// Arbitrary guest addresses the entries record without reading.
static const uint64_t BUF = GUEST_ARENA + 0x100000, BUF2 = GUEST_ARENA + 0x180000;
// The word lies inside the pool's storage, so the null back-end test can watch the replayed signal
// change it. The recording tests compare only its address.
static const uint64_t EVENT_WORD = POOL_MEM + 0x40;

// Guest addresses are host addresses here: the cast does no translation. A pointer from this
// function may be dereferenced only while a GuestArena covers the address.
template <typename T>
static T *guest(uint64_t addr)
{
    return (T *)(uintptr_t)addr;
}

static tex_t *texture(uint64_t addr)
{
    return guest<tex_t>(addr);
}

// Builds the texture object directly in guest memory rather than through the texture entries.
// Everything but the tag, target, size and serial is zero.
static void make_texture(uint64_t addr, uint32_t width, uint32_t height)
{
    tex_t *t = texture(addr);
    memset(t, 0, sizeof *t);
    t->magic = NVN_TAG_TEXTURE;
    t->d.target = NVN_TEXTURE_TARGET_2D;
    t->d.width = width;
    t->d.height = height;
    // A new serial is drawn on each call, so every fill_arena gives the textures new identities.
    // Expected records that hold pins must be built after the fill whose textures they describe.
    t->serial = nvn_new_serial();
}

// Byte i is seed + 7 * i modulo 256, so seed 0x11 gives 0x11, 0x18, 0x1F and so on. Since 7 is
// odd, no value repeats within 256 bytes, and a copy from the wrong offset cannot match by
// accident.
static void fill_pattern(uint64_t addr, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++)
        guest<uint8_t>(addr)[i] = (uint8_t)(seed + 7 * i);
}

// Lays out the objects and arrays of the enum above.
static void fill_arena(void)
{
    make_texture(TEX_A, 64, 32);
    make_texture(TEX_B, 32, 16);
    make_texture(TEX_D, 64, 32);
    fill_pattern(VIEW_A, 16, 0x11);
    fill_pattern(VIEW_D, 16, 0x22);
    // The second view is null on purpose: the two-target case then expects has_cview set for
    // target 0 and clear for target 1.
    uint64_t textures[2] = {TEX_A, TEX_B}, views[2] = {VIEW_A, 0};
    memcpy(guest<void>(TEX_PTRS), textures, sizeof textures);
    memcpy(guest<void>(VIEW_PTRS), views, sizeof views);
    // Each region fits the texture it is used with: a spans 1 to 31 by 2 to 22 in the 64 x 32 one,
    // b spans 4 to 20 by 5 to 13 in the 32 x 16 one. Their offsets and sizes differ, so swapping
    // source and destination would be seen.
    NVNcopyRegion a = {1, 2, 0, 30, 20, 1}, b = {4, 5, 0, 16, 8, 1};
    memcpy(guest<void>(REGION_A), &a, sizeof a);
    memcpy(guest<void>(REGION_B), &b, sizeof b);
    // These are bit patterns, not numbers: 0x3F800000 is 1.0 as a float, 0xFFFFFFFF is a NaN and
    // 0x80000000 is negative zero. The expected records carry the same bits, so an entry that
    // converted them between float and integer would fail.
    uint32_t words[4] = {0x3F800000, 0xFFFFFFFF, 7, 0x80000000};
    memcpy(guest<void>(WORDS), words, sizeof words);
    // The values run 0.5, 1.0, 1.5 up to 32.0. All are exact in a float, so comparing records byte
    // for byte involves no rounding.
    for (int i = 0; i < 64; i++)
        guest<float>(FLOATS)[i] = 0.5f * (float)(i + 1);
    for (int i = 0; i < 16; i++) {
        // All sixteen are equal, so SetScissors over the full array records one rectangle without
        // meeting a difference. The differing case has its own array.
        int32_t rect[4] = {10, 20, 300, 200};
        memcpy(guest<int32_t>(RECTS) + 4 * i, rect, sizeof rect);
    }
    // Eighteen ranges fill every uniform buffer slot of a stage. Address and size both change with
    // i, so range 17 has size 0x111 and a binding that took the wrong element is noticed.
    for (int i = 0; i < 18; i++) {
        NVNbufferRange r = {GUEST_ARENA + 0x200000 + 0x1000 * (uint64_t)i, 0x100 + (uint64_t)i};
        memcpy(guest<NVNbufferRange>(RANGES) + i, &r, sizeof r);
    }
    // The index goes into both the upper and the lower part, which makes every handle distinct:
    // the first is 0x100064, the second 0x200065.
    for (int i = 0; i < 33; i++)
        guest<uint64_t>(HANDLES)[i] = ((uint64_t)(i + 1) << 20) | (uint64_t)(100 + i);
    fill_pattern(VATTRS, 64, 0x33);
    fill_pattern(VSTREAMS, 128, 0x44);
    fill_pattern(STATE, 24, 0x55);
    // The object is a tag followed by the address of the event's word. SignalEvent has to follow
    // that address, as its expected record holds EVENT_WORD and not EVENT.
    uint64_t event[2] = {NVN_TAG_EVENT, EVENT_WORD};
    memcpy(guest<void>(EVENT), event, sizeof event);
    fill_pattern(UB_DATA, 64, 0x66);
    // The two rectangles, {0, 0, 8, 8} and {0, 0, 9, 8}, differ in the third number alone, so a
    // comparison that looked at the origin only would miss it.
    int32_t differing[8] = {0, 0, 8, 8, 0, 0, 9, 8};
    memcpy(guest<void>(DIFFERING), differing, sizeof differing);
}

// --- calling entries ---------------------------------------------------------------------------

// The arguments after the command buffer: x1 upward and v0 upward.
struct Args {
    // Element i goes to register x(i + 1), since x0 is the command buffer. Values are full 64-bit
    // registers, so a table writes a 32-bit -1 as 0xFFFFFFFF.
    std::vector<uint64_t> x = {};
    // Float arguments are numbered apart from the integer ones, as in the AArch64 calling
    // convention: the first float is in v0 however many integers come before it.
    std::vector<float> v = {};
};

// Calls an entry the way guest code would: a zeroed register file, x0, then the arguments, then
// the return address. The result is whatever x0 holds afterwards, which for an entry that returns
// nothing is still the value passed in.
static uint64_t call(GuestFn entry, uint64_t x0, const Args &a = {})
{
    Cpu cpu = {};
    cpu.x[0] = x0;
    for (size_t i = 0; i < a.x.size(); i++)
        cpu.x[1 + i] = a.x[i];
    for (size_t i = 0; i < a.v.size(); i++)
        put_float(&cpu, (int)i, a.v[i]);
    // The return address is part of what is tested: both dispatch entries store it in their
    // records, and the draw-callers line prints it.
    cpu.x[30] = LR;
    entry(&cpu);
    return cpu.x[0];
}

static cmd_t *cmdbuf(void)
{
    return guest<cmd_t>(CMDBUF);
}

// What one entry left in a sealed recording.
struct Recorded {
    std::vector<uint8_t> body; // the records between the OP_BEGIN and the OP_END
    // Measured as the growth of hw_used, separately from the bytes recorded, because the two can
    // differ. DrawElements and DrawElementsBaseVertex record the same payload type but are charged
    // 48 and 44.
    uint64_t charge;           // what the entry charged to the command memory
};

// Makes a copy, so the bytes stay valid after the command buffer or the guest memory they came
// from has changed.
static std::vector<uint8_t> bytes_of(const uint8_t *p, size_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

// Records the entry alone on a fresh command buffer and reads the sealed copy back.
static Recorded record_one(GuestFn entry, const Args &a)
{
    // Every call starts from a newly initialised buffer, which keeps one case's records and charge
    // out of the next.
    call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
    call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
    // Read after BeginRecording, so that anything the begin itself charges is left out of the
    // entry's charge.
    uint64_t before = cmdbuf()->hw_used;
    call(entry, CMDBUF, a);
    Recorded r = {{}, cmdbuf()->hw_used - before};
    // The handle is the guest address of the sealed stream. The descriptor that holds its magic
    // and its size is reached through prefix_of_handle.
    uint64_t handle = call(nvnp_nvnCommandBufferEndRecording, CMDBUF);
    const copy_prefix *prefix = prefix_of_handle(handle);
    const uint8_t *stream = guest<uint8_t>(handle);
    EXPECT_EQ(prefix->magic, COPY_MAGIC);
    EXPECT_EQ(nvn_stream_check(stream, prefix->bytes).verdict, NVN_STREAM_OK);
    // OP_BEGIN and OP_END take 8 bytes each, so an entry that recorded nothing leaves exactly 16.
    // The test also keeps the unsigned subtraction from wrapping if the size is ever smaller, as
    // the checks above do not stop the function.
    if (prefix->bytes >= 16)
        r.body = bytes_of(stream + 8, prefix->bytes - 16);
    // The body has been copied into r by now, so the result does not depend on the sealed stream
    // any more.
    call(nvnp_nvnCommandBufferFinalize, CMDBUF);
    return r;
}

// The records of a body as "OP size" words, for messages.
static std::string describe(const std::vector<uint8_t> &body)
{
    // Walks the body by the size field of each header. It runs on recordings that may be wrong, so
    // it checks that a whole header remains before reading one, and copies it out rather than
    // relying on alignment.
    std::string s;
    for (size_t at = 0; at + sizeof(op_hdr) <= body.size();) {
        op_hdr h;
        memcpy(&h, body.data() + at, sizeof h);
        s += std::string(nvn_op_name(h.op)) + " " + std::to_string(h.size) + "; ";
        // A size below that of the header itself cannot lead to the next record; a size of 0 would
        // repeat this one for ever.
        if (h.size < sizeof h)
            break;
        at += h.size;
    }
    return s;
}

// --- expected records --------------------------------------------------------------------------

// A payload record P, zeroed, then filled; carried with len bytes of payload.
template <typename P, typename F>
static OpStream &add(OpStream &s, uint32_t op, F fill, size_t len = sizeof(P))
{
    // The buffer is never smaller than P, because fill writes through a P reference even when only
    // the first len bytes are kept. It starts zeroed, so each field that fill leaves alone is
    // expected to be zero in the recording as well.
    std::vector<uint8_t> bytes(sizeof(P) > len ? sizeof(P) : len, 0);
    fill(*(P *)bytes.data());
    return s.add_bytes(op, bytes.data(), len);
}

// A len shorter than P cuts the payload after its used part. Three vertex attribute states, for
// instance, are expected as 8 + 12 bytes and not as the whole array.
template <typename P, typename F>
static OpStream one(uint32_t op, F fill, size_t len = sizeof(P))
{
    OpStream s;
    add<P>(s, op, fill, len);
    return s;
}

// Stands for an entry that leaves no record, such as an instanced draw of 0 instances.
static OpStream none(void)
{
    return OpStream();
}

// Takes the same kind of pin that an entry takes and puts the pointer itself into the expected
// record. The byte comparison therefore relies on an unchanged texture giving the same pointer
// each time it is pinned. A null texture is recorded as a null pointer.
static const tex_t *pin(uint64_t tex)
{
    return tex ? tex_pin(texture(tex)) : nullptr;
}

// Takes the value as it is in guest memory at the time of the call, so expected records must be
// built after fill_arena and before a test overwrites the source.
template <typename T>
static T read(uint64_t addr)
{
    T v;
    memcpy(&v, guest<void>(addr), sizeof v);
    return v;
}

// All state binds share one op and are told apart by kind, with n as the size of that state
// object. The bytes after n stay zero in the expected payload, while the source holds more pattern
// bytes there.
static OpStream state_of(int32_t kind, size_t n)
{
    return one<p_bind_state>(OP_BIND_STATE, [&](p_bind_state &p) {
        p.kind = kind;
        memcpy(p.bytes, guest<void>(STATE), n);
    });
}

// The immediate binds expect a src of 0 and the Deferred ones the address of the guest's array,
// but both carry a copy of the handles. The payload ends after the n-th handle, so with n = 0 only
// the fields before the array are left.
static OpStream handles_of(uint32_t op, int32_t stage, int32_t first, int32_t n, uint64_t src)
{
    return one<p_bind_handles>(
        op,
        [&](p_bind_handles &p) {
            p.stage = stage;
            p.first = first;
            p.n = n;
            p.src = src;
            memcpy(p.h, guest<void>(HANDLES), 8 * (size_t)n);
        },
        offsetof(p_bind_handles, h) + 8 * (size_t)n);
}

static OpStream single_handle(uint32_t op, uint64_t handle)
{
    return one<p_bind_handles>(
        op,
        [&](p_bind_handles &p) {
            // Stage 2 and slot 5 are fixed here and have to agree with the arguments {2, 5,
            // handle} in the cases that use this helper. src is left at 0, as in the immediate
            // array binds.
            p.stage = 2;
            p.first = 5;
            p.n = 1;
            p.h[0] = handle;
        },
        offsetof(p_bind_handles, h) + 8);
}

// One uniform or storage binding per range of RANGES from its first entry.
static OpStream buffers_of(uint32_t op, int32_t stage, int32_t first, int32_t count)
{
    // An array of buffers becomes one record per range, unlike handles, which share a single
    // record. Range i goes to slot first + i, so 18 ranges from slot 0 give 18 records, charged 18
    // * 20 = 360.
    OpStream s;
    for (int32_t i = 0; i < count; i++)
        add<p_bind_buf>(s, op, [&](p_bind_buf &p) {
            NVNbufferRange r = read<NVNbufferRange>(RANGES + 16 * (uint64_t)i);
            p = p_bind_buf{stage, first + i, r.address, r.size};
        });
    return s;
}

static OpStream copy_b2t_of(uint32_t op, uint64_t buffer, uint64_t tex, uint64_t view,
                            uint64_t region, int32_t flags)
{
    return one<p_copy_b2t>(op, [&](p_copy_b2t &p) {
        // The buffer's address goes into src for both directions. In a texture-to-buffer copy it
        // is the destination, and only the op tells which way the data moves.
        p.src = buffer;
        p.tex = pin(tex);
        // A null view is legal: has_view stays 0 and the view's bytes stay zero.
        if (view) {
            p.view = read<view_t>(view);
            p.has_view = 1;
        }
        p.r = read<NVNcopyRegion>(region);
        p.flags = flags;
    });
}

// Region, mask and colour are the same for both cases that use this, so REGION_A, 0xB and WORDS
// must match their arguments. is_uint is what separates ClearTextureui from ClearTexture.
static OpStream clear_tex_of(uint8_t is_uint, uint64_t view)
{
    return one<p_clear_tex>(OP_CLEAR_TEX, [&](p_clear_tex &p) {
        p.tex = pin(TEX_A);
        if (view) {
            p.view = read<view_t>(view);
            p.has_view = 1;
        }
        p.is_uint = is_uint;
        p.r = read<NVNcopyRegion>(REGION_A);
        p.mask = 0xB;
        // The four words are taken as raw bits for either entry; nothing is converted to suit the
        // kind of clear.
        memcpy(&p.c, guest<void>(WORDS), sizeof p.c);
    });
}

// The data follows the payload's head directly. For 9 bytes that makes 8 + 16 + 9 = 33 with the
// record header, charged as 40, the next multiple of 8; for 0 bytes it makes the bare 24. UB_DATA
// has 64 patterned bytes, which bounds a useful size.
static OpStream update_ub_of(uint64_t dst, size_t size)
{
    std::vector<uint8_t> bytes(sizeof(p_update_ub) + size);
    p_update_ub head = {dst, size};
    memcpy(bytes.data(), &head, sizeof head);
    memcpy(bytes.data() + sizeof head, guest<void>(UB_DATA), size);
    OpStream s;
    s.add_bytes(OP_UPDATE_UB, bytes.data(), bytes.size());
    return s;
}

struct EntryCase {
    const char *name;
    GuestFn entry;
    Args args;
    // Built together with the table, so its pins and copied bytes reflect guest memory at that
    // moment and not when the case runs.
    OpStream expect;
    uint64_t charge; // what the entry charges; the records' size unless the entry says otherwise
};

// Expands to two initialisers, the short name for messages and the entry's function, so a case
// begins with one ENTRY and goes on with its arguments.
#define ENTRY(name) #name, nvnp_nvnCommandBuffer##name

// Needs a filled arena, since building the table reads guest memory and pins textures. The cases
// run both alone and one after another on a single command buffer, so a new case must record the
// same bytes and charge whatever was recorded before it.
static std::vector<EntryCase> recording_cases(void)
{
    // Several arguments carry extra upper bits that the entry has to ignore. Counter type
    // 0xFFFFFFFF00000005 is recorded as 5. A flag counts by its low byte and becomes 0 or 1: 0x100
    // gives 0, while 2, 0xFF and 0x201 give 1. The depth flag of ClearDepthStencil is cut to a
    // byte but not reduced to 0 or 1, so 0x102 gives 2.
    return {
        {ENTRY(SignalEvent),
         {{EVENT, 1, 0xDEAD, 0xBEEF, 7}},
         one<p_signal_event>(OP_SIGNAL_EVENT,
                             [](p_signal_event &p) { p = p_signal_event{EVENT_WORD, 1, 7}; }),
         24},
        {ENTRY(ResetCounter),
         {{0xFFFFFFFF00000005ull}},
         one<p_reset_counter>(OP_RESET_COUNTER, [](p_reset_counter &p) { p.type = 5; }),
         16},
        {ENTRY(ReportCounter),
         {{0xFFFFFFFF00000003ull, BUF}},
         one<p_report_counter>(OP_REPORT_COUNTER,
                               [](p_report_counter &p) { p = p_report_counter{3, BUF}; }),
         24},
        {ENTRY(CopyBufferToBuffer),
         {{BUF, BUF2, 100, 0xF1A9}},
         one<p_copy_b2b>(OP_COPY_B2B, [](p_copy_b2b &p) { p = p_copy_b2b{BUF, BUF2, 100}; }),
         32},
        {ENTRY(UpdateUniformBuffer),
         {{BUF, 0x5555, 0x10, 9, UB_DATA}},
         update_ub_of(BUF + 0x10, 9),
         40},
        {ENTRY(UpdateUniformBuffer), {{BUF, 0, 0x20, 0, 0}}, update_ub_of(BUF + 0x20, 0), 24},
        {ENTRY(SetRenderTargets),
         {{2, TEX_PTRS, VIEW_PTRS, TEX_D, VIEW_D}},
         one<p_set_rt>(OP_SET_RT,
                       [](p_set_rt &p) {
                           // Textures are recorded as pins and views as copies of their bytes, so
                           // neither refers back to the guest's arrays. The second view pointer is
                           // null, which leaves has_cview[1] at 0.
                           p.n = 2;
                           p.color[0] = pin(TEX_A);
                           p.color[1] = pin(TEX_B);
                           p.cview[0] = read<view_t>(VIEW_A);
                           p.has_cview[0] = 1;
                           p.depth = pin(TEX_D);
                           p.dview = read<view_t>(VIEW_D);
                           p.has_dview = 1;
                       }),
         248},
        {ENTRY(SetRenderTargets),
         {{1, 0, VIEW_PTRS, 0, 0}},
         one<p_set_rt>(OP_SET_RT,
                       [](p_set_rt &p) {
                           // A null texture array is accepted: the count is kept, the colour
                           // pointer stays null, and the view of target 0 is still copied.
                           p.n = 1;
                           p.cview[0] = read<view_t>(VIEW_A);
                           p.has_cview[0] = 1;
                       }),
         248},
        {ENTRY(ClearColor),
         {{3, WORDS, 0xF}},
         one<p_clear_color>(OP_CLEAR_COLOR,
                            [](p_clear_color &p) {
                                // The three ClearColor entries give the same op, and the expected
                                // payload has nothing that says which one was called. The colour
                                // words are carried as bits.
                                p.index = 3;
                                p.mask = 0xF;
                                memcpy(p.rgba, guest<void>(WORDS), 16);
                            }),
         32},
        {ENTRY(ClearColori),
         {{0, WORDS, 0x1}},
         one<p_clear_color>(OP_CLEAR_COLOR,
                            [](p_clear_color &p) {
                                // The index is not set because target 0 is what the zeroed payload
                                // already says.
                                p.mask = 0x1;
                                memcpy(p.rgba, guest<void>(WORDS), 16);
                            }),
         32},
        {ENTRY(ClearColorui),
         {{7, WORDS, 0x6}},
         one<p_clear_color>(OP_CLEAR_COLOR,
                            [](p_clear_color &p) {
                                p.index = 7;
                                p.mask = 0x6;
                                memcpy(p.rgba, guest<void>(WORDS), 16);
                            }),
         32},
        {ENTRY(ClearDepthStencil),
         {{0x102, 0x80, 0xFF}, {0.5f}},
         one<p_clear_ds>(OP_CLEAR_DS, [](p_clear_ds &p) { p = p_clear_ds{0.5f, 2, 0x80, 0xFF}; }),
         24},
        {ENTRY(SetViewports),
         {{1, 2, FLOATS}},
         one<p_viewports>(OP_VIEWPORTS,
                          [](p_viewports &p) {
                              // The viewports are packed from v[0] whatever first is: with first =
                              // 1, the first four floats still land in v[0], not v[1]. The charge
                              // stays 400 for 0, 1 or 2 viewports.
                              p.first = 1;
                              p.n = 2;
                              memcpy(p.v[0], guest<float>(FLOATS), 16);
                              memcpy(p.v[1], guest<float>(FLOATS) + 4, 16);
                          }),
         400},
        {ENTRY(SetViewports),
         {{16, 0, 0}},
         one<p_viewports>(OP_VIEWPORTS, [](p_viewports &p) { p.first = 16; }),
         400},
        {ENTRY(SetViewport),
         {{1, 2, 3, 4}},
         one<p_viewports>(OP_VIEWPORTS,
                          [](p_viewports &p) {
                              // The single-viewport entry takes integers and records them as
                              // floats, as viewport 0 with a count of 1.
                              p.n = 1;
                              p.v[0][0] = 1.0f;
                              p.v[0][1] = 2.0f;
                              p.v[0][2] = 3.0f;
                              p.v[0][3] = 4.0f;
                          }),
         400},
        {ENTRY(SetViewport),
         {{0xFFFFFFFBull, 0, 1280, 720}},
         one<p_viewports>(OP_VIEWPORTS,
                          [](p_viewports &p) {
                              p.n = 1;
                              // The register holds 0xFFFFFFFB, which is -5 as a signed 32-bit
                              // number. Read as unsigned it would have become about 4.29e9.
                              p.v[0][0] = -5.0f;
                              p.v[0][2] = 1280.0f;
                              p.v[0][3] = 720.0f;
                          }),
         400},
        {ENTRY(SetScissor),
         {{1, 2, 3, 4}},
         one<p_scissor>(OP_SCISSOR, [](p_scissor &p) { p = p_scissor{1, 2, 3, 4}; }),
         24},
        {ENTRY(SetScissors),
         {{0, 16, RECTS}},
         one<p_scissor>(OP_SCISSOR, [](p_scissor &p) { p = p_scissor{10, 20, 300, 200}; }),
         24},
        {ENTRY(SetDepthRange),
         {{}, {0.25f, 0.75f}},
         one<p_depth_range>(OP_DEPTH_RANGE,
                            [](p_depth_range &p) { p = p_depth_range{0.25f, 0.75f}; }),
         16},
        {ENTRY(SetDepthRanges),
         {{0, 1, FLOATS}},
         one<p_depth_range>(OP_DEPTH_RANGE,
                            [](p_depth_range &p) { p = p_depth_range{0.5f, 1.0f}; }),
         16},
        {ENTRY(SetDepthClamp),
         {{0x100}},
         one<p_flag>(OP_DEPTH_CLAMP, [](p_flag &p) { p.value = 0; }),
         16},
        {ENTRY(SetDepthClamp),
         {{2}},
         one<p_flag>(OP_DEPTH_CLAMP, [](p_flag &p) { p.value = 1; }),
         16},
        {ENTRY(SetRenderEnable),
         {{1}},
         one<p_flag>(OP_RENDER_ENABLE, [](p_flag &p) { p.value = 1; }),
         16},
        {ENTRY(SetRasterizerDiscard),
         {{0xFF}},
         one<p_flag>(OP_RASTER_DISCARD, [](p_flag &p) { p.value = 1; }),
         16},
        {ENTRY(BindTransformFeedbackBuffer),
         {{0, BUF, 0x400}},
         one<p_xfb_bind>(OP_XFB_BIND, [](p_xfb_bind &p) { p = p_xfb_bind{BUF, 0x400}; }),
         24},
        {ENTRY(BeginTransformFeedback),
         {{BUF}},
         one<p_flag>(OP_XFB_ACTIVE, [](p_flag &p) { p.value = 1; }),
         16},
        {ENTRY(EndTransformFeedback),
         {{BUF}},
         one<p_flag>(OP_XFB_ACTIVE, [](p_flag &p) { p.value = 0; }),
         16},
        {ENTRY(SetPrimitiveRestart),
         {{0x201, 0xFFFF}},
         one<p_prim_restart>(OP_PRIM_RESTART,
                             [](p_prim_restart &p) { p = p_prim_restart{1, 0xFFFF}; }),
         16},
        {ENTRY(SetRenderEnableConditional),
         {{1, BUF}},
         one<p_render_cond>(OP_RENDER_COND, [](p_render_cond &p) { p = p_render_cond{1, 0, BUF}; }),
         24},
        {ENTRY(BindProgram),
         {{BUF2, 0x1F}},
         one<p_bind_program>(OP_BIND_PROGRAM,
                             [](p_bind_program &p) { p = p_bind_program{BUF2, 0x1F, 0}; }),
         24},
        {ENTRY(BindBlendState), {{STATE}}, state_of(0, 8), 40},
        {ENTRY(BindColorState), {{STATE}}, state_of(1, 4), 40},
        {ENTRY(BindChannelMaskState), {{STATE}}, state_of(2, 4), 40},
        {ENTRY(BindMultisampleState), {{STATE}}, state_of(3, 10), 40},
        {ENTRY(BindPolygonState), {{STATE}}, state_of(4, 4), 40},
        {ENTRY(BindDepthStencilState), {{STATE}}, state_of(5, 8), 40},
        {ENTRY(SetPointSize),
         {{}, {2.5f}},
         one<p_bind_state>(OP_BIND_STATE,
                           [](p_bind_state &p) {
                               // The point size travels as one more kind of state bind, with the
                               // float's 4 bytes at the start of the state bytes. It is charged 40
                               // like the real state objects.
                               float size = 2.5f;
                               p.kind = 6;
                               memcpy(p.bytes, &size, 4);
                           }),
         40},
        {ENTRY(BindVertexAttribState),
         {{3, VATTRS}},
         one<p_bind_vattr>(
             OP_BIND_VATTR,
             [](p_bind_vattr &p) {
                 // A state takes 4 bytes, so three take 12 and the payload is cut there. The
                 // charge does not follow the count: it is 68 for 0, 3 and 16 states alike.
                 p.n = 3;
                 memcpy(p.st, guest<void>(VATTRS), 12);
             },
             8 + 12),
         68},
        {ENTRY(BindVertexAttribState),
         {{0, 0}},
         one<p_bind_vattr>(
             OP_BIND_VATTR, [](p_bind_vattr &) {}, 8),
         68},
        {ENTRY(BindVertexAttribState),
         {{16, VATTRS}},
         one<p_bind_vattr>(OP_BIND_VATTR,
                           [](p_bind_vattr &p) {
                               // Sixteen states are the most that is accepted. They take 64 bytes,
                               // and the record then carries the whole payload with no cut.
                               p.n = 16;
                               memcpy(p.st, guest<void>(VATTRS), 64);
                           }),
         68},
        {ENTRY(BindVertexStreamState),
         {{2, VSTREAMS}},
         one<p_bind_vstream>(
             OP_BIND_VSTREAM,
             [](p_bind_vstream &p) {
                 // A stream state takes 8 bytes, twice an attribute state, so two of them make 16
                 // bytes after the 8-byte start of the payload.
                 p.n = 2;
                 memcpy(p.st, guest<void>(VSTREAMS), 16);
             },
             8 + 16),
         72},
        {ENTRY(BindVertexBuffers),
         {{14, 2, RANGES}},
         one<p_bind_vbuf>(
             OP_BIND_VBUF,
             [](p_bind_vbuf &p) {
                 // Slots 14 and 15 are the last two, so first + n just reaches the limit of 16.
                 // The ranges are packed from r[0], which here belongs to slot 14. The charge is 8
                 // + 8 + 2 * 16 = 48.
                 p.first = 14;
                 p.n = 2;
                 memcpy(p.r, guest<void>(RANGES), 32);
             },
             8 + 32),
         48},
        {ENTRY(BindVertexBuffer),
         {{5, BUF, 0x300}},
         one<p_bind_vbuf>(
             OP_BIND_VBUF,
             [](p_bind_vbuf &p) {
                 // Binding one buffer gives the same record as the array entry with a count of 1,
                 // built from registers instead of guest memory.
                 p.first = 5;
                 p.n = 1;
                 p.r[0] = NVNbufferRange{BUF, 0x300};
             },
             8 + 16),
         24},
        {ENTRY(BindUniformBuffer),
         {{1, 3, BUF, 0x100}},
         one<p_bind_buf>(OP_BIND_UBO, [](p_bind_buf &p) { p = p_bind_buf{1, 3, BUF, 0x100}; }),
         20},
        {ENTRY(BindStorageBuffer),
         {{4, 15, BUF2, 0x80}},
         one<p_bind_buf>(OP_BIND_SSBO, [](p_bind_buf &p) { p = p_bind_buf{4, 15, BUF2, 0x80}; }),
         20},
        {ENTRY(BindUniformBuffers), {{0, 17, 1, RANGES}}, buffers_of(OP_BIND_UBO, 0, 17, 1), 20},
        {ENTRY(BindUniformBuffers), {{5, 0, 18, RANGES}}, buffers_of(OP_BIND_UBO, 5, 0, 18), 360},
        {ENTRY(BindStorageBuffers), {{4, 2, 3, RANGES}}, buffers_of(OP_BIND_SSBO, 4, 2, 3), 60},
        {ENTRY(BindUniformBuffersDeferred),
         {{1, 0, 2, RANGES}},
         buffers_of(OP_BIND_UBO, 1, 0, 2),
         40},
        {ENTRY(BindStorageBuffersDeferred),
         {{2, 14, 2, RANGES}},
         buffers_of(OP_BIND_SSBO, 2, 14, 2),
         40},
        {ENTRY(BindTexture), {{2, 5, 0x123456}}, single_handle(OP_BIND_TEX, 0x123456), 20},
        {ENTRY(BindImage), {{2, 5, 0x42}}, single_handle(OP_BIND_IMG, 0x42), 24},
        {ENTRY(BindSeparateTexture), {{2, 5, 0x43}}, single_handle(OP_BIND_TEX, 0x43), 24},
        {ENTRY(BindSeparateSampler), {{2, 5, 0x300000}}, single_handle(OP_BIND_SAMP, 0x300000), 24},
        {ENTRY(BindTextures), {{1, 4, 3, HANDLES}}, handles_of(OP_BIND_TEX, 1, 4, 3, 0), 28},
        {ENTRY(BindTextures), {{1, 0, 0, 0}}, handles_of(OP_BIND_TEX, 1, 0, 0, 0), 16},
        {ENTRY(BindTextures), {{0, 0, 32, HANDLES}}, handles_of(OP_BIND_TEX, 0, 0, 32, 0), 144},
        {ENTRY(BindImages), {{3, 1, 2, HANDLES}}, handles_of(OP_BIND_IMG, 3, 1, 2, 0), 32},
        {ENTRY(BindSeparateTextures),
         {{4, 0, 3, HANDLES}},
         handles_of(OP_BIND_TEX, 4, 0, 3, 0),
         40},
        {ENTRY(BindSeparateSamplers),
         {{4, 2, 1, HANDLES}},
         handles_of(OP_BIND_SAMP, 4, 2, 1, 0),
         24},
        {ENTRY(BindTexturesDeferred),
         {{0, 8, 4, HANDLES}},
         handles_of(OP_BIND_TEX, 0, 8, 4, HANDLES),
         32},
        {ENTRY(BindImagesDeferred),
         {{1, 0, 2, HANDLES}},
         handles_of(OP_BIND_IMG, 1, 0, 2, HANDLES),
         32},
        {ENTRY(BindSeparateTexturesDeferred),
         {{5, 1, 3, HANDLES}},
         handles_of(OP_BIND_TEX, 5, 1, 3, HANDLES),
         40},
        {ENTRY(BindSeparateSamplersDeferred),
         {{5, 0, 0, HANDLES}},
         handles_of(OP_BIND_SAMP, 5, 0, 0, HANDLES),
         16},
        {ENTRY(SetStencilValueMask),
         {{1, 0xF0}},
         one<p_stencil>(OP_STENCIL, [](p_stencil &p) { p = p_stencil{1, 0xF0, 0, 0, 0}; }),
         32},
        {ENTRY(SetStencilMask),
         {{2, 0x0F}},
         one<p_stencil>(OP_STENCIL, [](p_stencil &p) { p = p_stencil{2, 0, 0x0F, 0, 1}; }),
         32},
        {ENTRY(SetStencilRef),
         {{3, 0x80}},
         one<p_stencil>(OP_STENCIL, [](p_stencil &p) { p = p_stencil{3, 0, 0, 0x80, 2}; }),
         32},
        {ENTRY(SetPolygonOffsetClamp),
         {{}, {1.5f, -2.0f, 0.125f}},
         one<p_poly_offset>(OP_POLY_OFFSET,
                            [](p_poly_offset &p) { p = p_poly_offset{1.5f, -2.0f, 0.125f}; }),
         24},
        {ENTRY(DrawArrays),
         {{4, 10, 30}},
         one<p_draw>(OP_DRAW, [](p_draw &p) { p = p_draw{4, 10, 30, 0, 1}; }),
         32},
        {ENTRY(DrawArraysInstanced),
         {{5, 0, 6, 2, 3}},
         one<p_draw>(OP_DRAW, [](p_draw &p) { p = p_draw{5, 0, 6, 2, 3}; }),
         32},
        {ENTRY(DrawArraysInstanced), {{5, 0, 6, 2, 0}}, none(), 0},
        {ENTRY(DrawElements),
         {{4, 1, 36, BUF}},
         one<p_draw_idx>(OP_DRAW_IDX,
                         [](p_draw_idx &p) { p = p_draw_idx{4, 1, 36, 0, 0, 1, BUF}; }),
         48},
        {ENTRY(DrawElementsBaseVertex),
         {{4, 2, 36, BUF, 0xFFFFFFFDull}},
         one<p_draw_idx>(OP_DRAW_IDX,
                         [](p_draw_idx &p) { p = p_draw_idx{4, 2, 36, -3, 0, 1, BUF}; }),
         44},
        {ENTRY(DrawElementsInstanced),
         {{6, 0, 12, BUF2, 7, 8, 9}},
         one<p_draw_idx>(OP_DRAW_IDX,
                         [](p_draw_idx &p) { p = p_draw_idx{6, 0, 12, 7, 8, 9, BUF2}; }),
         44},
        {ENTRY(DrawElementsInstanced), {{6, 0, 12, BUF2, 7, 8, 0xFFFFFFFFull}}, none(), 0},
        {ENTRY(DrawElementsIndirect),
         {{4, 1, BUF, BUF2}},
         one<p_draw_idx_ind>(OP_DRAW_IDX_IND,
                             [](p_draw_idx_ind &p) { p = p_draw_idx_ind{4, 1, BUF, BUF2}; }),
         32},
        {ENTRY(DispatchCompute),
         {{8, 4, 1}},
         one<p_dispatch>(OP_DISPATCH, [](p_dispatch &p) { p = p_dispatch{8, 4, 1, 0, LR}; }),
         32},
        {ENTRY(DispatchComputeIndirect),
         {{BUF}},
         one<p_dispatch_ind>(OP_DISPATCH_IND,
                             [](p_dispatch_ind &p) { p = p_dispatch_ind{BUF, LR}; }),
         24},
        {ENTRY(ClearBuffer),
         {{BUF, 64, 0xAABBCCDD}},
         one<p_clear_buf>(OP_CLEAR_BUF,
                          [](p_clear_buf &p) { p = p_clear_buf{BUF, 64, 0xAABBCCDD, 0}; }),
         32},
        {ENTRY(ReportValue),
         {{7, BUF}},
         one<p_clear_buf>(OP_CLEAR_BUF, [](p_clear_buf &p) { p = p_clear_buf{BUF, 4, 7, 0}; }),
         32},
        {ENTRY(Barrier),
         {{0x12}},
         one<p_barrier>(OP_BARRIER, [](p_barrier &p) { p.bits = 0x12; }),
         16},
        {ENTRY(SetTexturePool),
         {{BUF}},
         one<p_set_pool>(OP_SET_TEX_POOL, [](p_set_pool &p) { p.pool = BUF; }),
         16},
        {ENTRY(SetSamplerPool),
         {{BUF2}},
         one<p_set_pool>(OP_SET_SAMP_POOL, [](p_set_pool &p) { p.pool = BUF2; }),
         16},
        {ENTRY(CopyBufferToTexture),
         {{BUF, TEX_A, VIEW_A, REGION_A, 2}},
         copy_b2t_of(OP_COPY_B2T, BUF, TEX_A, VIEW_A, REGION_A, 2),
         72},
        {ENTRY(CopyBufferToTexture),
         {{BUF, TEX_B, 0, REGION_B, 0}},
         copy_b2t_of(OP_COPY_B2T, BUF, TEX_B, 0, REGION_B, 0),
         72},
        {ENTRY(CopyTextureToBuffer),
         {{TEX_B, VIEW_A, REGION_B, BUF2, 1}},
         copy_b2t_of(OP_COPY_T2B, BUF2, TEX_B, VIEW_A, REGION_B, 1),
         72},
        {ENTRY(CopyTextureToTexture),
         {{TEX_A, VIEW_A, REGION_A, TEX_B, 0, REGION_B, 1}},
         one<p_copy_t2t>(OP_COPY_T2T,
                         [](p_copy_t2t &p) {
                             p.src = pin(TEX_A);
                             p.dst = pin(TEX_B);
                             // Only the source has a view in this case. The destination's view was
                             // passed as null, so its bytes and its flag stay zero.
                             p.sv = read<view_t>(VIEW_A);
                             p.has_sv = 1;
                             p.sr = read<NVNcopyRegion>(REGION_A);
                             p.dr = read<NVNcopyRegion>(REGION_B);
                             p.flags = 1;
                         }),
         112},
        {ENTRY(Downsample),
         {{TEX_A, TEX_B}},
         one<p_copy_t2t>(OP_COPY_T2T,
                         [](p_copy_t2t &p) {
                             // Downsample has no op of its own. It is recorded as a texture copy
                             // whose regions cover each texture in full, with the linear filter
                             // flag set, so the regions come from the textures' sizes at the time
                             // of the call.
                             p.src = pin(TEX_A);
                             p.dst = pin(TEX_B);
                             p.sr = NVNcopyRegion{0, 0, 0, 64, 32, 1};
                             p.dr = NVNcopyRegion{0, 0, 0, 32, 16, 1};
                             p.flags = NVN_COPY_FLAGS_LINEAR_FILTER_BIT;
                         }),
         112},
        {ENTRY(Downsample),
         {{0, TEX_B}},
         one<p_copy_t2t>(OP_COPY_T2T,
                         [](p_copy_t2t &p) {
                             // A null source is still recorded: its pin is null and its region is
                             // all zero, while the destination is filled in as usual.
                             p.dst = pin(TEX_B);
                             p.dr = NVNcopyRegion{0, 0, 0, 32, 16, 1};
                             p.flags = NVN_COPY_FLAGS_LINEAR_FILTER_BIT;
                         }),
         112},
        {ENTRY(ClearTexture), {{TEX_A, VIEW_A, REGION_A, WORDS, 0xB}}, clear_tex_of(0, VIEW_A), 80},
        {ENTRY(ClearTextureui), {{TEX_A, 0, REGION_A, WORDS, 0xB}}, clear_tex_of(1, 0), 80},
        {ENTRY(SetCopyRowStride),
         {{0x1000}},
         one<p_copy_stride>(OP_COPY_STRIDE, [](p_copy_stride &p) { p.stride = 0x1000; }),
         16},
        {ENTRY(SetBlendColor),
         {{FLOATS}},
         one<p_blend_color>(OP_BLEND_COLOR,
                            [](p_blend_color &p) { memcpy(p.rgba, guest<void>(FLOATS), 16); }),
         24},
        {ENTRY(SetAlphaRef),
         {{}, {0.5f}},
         one<p_alpha_ref>(OP_ALPHA_REF, [](p_alpha_ref &p) { p.ref = 0.5f; }),
         16},
    };
}

static void expect_recorded(const EntryCase &c, const Recorded &r)
{
    // The expected stream has no OP_BEGIN or OP_END, which matches the body that record_one cuts
    // out.
    std::vector<uint8_t> want = bytes_of(c.expect.data(), c.expect.bytes());
    EXPECT_EQ(r.body, want) << c.name << ": recorded " << describe(r.body) << "expected "
                            << describe(want);
    EXPECT_EQ(r.charge, c.charge) << c.name;
}

// --- the cases -----------------------------------------------------------------------------------

TEST(NvnCmdEntries, EveryEntryRecordsItsOpWithPayloadAndCharge)
{
    // The arena has to exist before it is filled and be filled before the table is built. It must
    // also outlive every case, since the command buffer itself lives in it.
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    for (const EntryCase &c : recording_cases())
        expect_recorded(c, record_one(c.entry, c.args));
}

TEST(NvnCmdEntries, PayloadsAreCopiedWhenRecorded)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    // Drives the recording by hand instead of through record_one, because the guest's memory has
    // to change between the commands and EndRecording.
    call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
    call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
    call(nvnp_nvnCommandBufferBindTexturesDeferred, CMDBUF, {{0, 0, 2, HANDLES}});
    call(nvnp_nvnCommandBufferCopyBufferToTexture, CMDBUF, {{BUF, TEX_A, VIEW_A, REGION_A, 0}});
    // The game changes its arrays, views, regions and textures after the calls.
    uint64_t old_handles[2] = {guest<uint64_t>(HANDLES)[0], guest<uint64_t>(HANDLES)[1]};
    // The old values are saved before they are overwritten, as the records are compared with them
    // and not with what the arena holds at the end.
    NVNcopyRegion old_region = read<NVNcopyRegion>(REGION_A);
    view_t old_view = read<view_t>(VIEW_A);
    memset(guest<void>(HANDLES), 0xEE, 16);
    memset(guest<void>(REGION_A), 0xEE, sizeof(NVNcopyRegion));
    memset(guest<void>(VIEW_A), 0xEE, sizeof(view_t));
    // Only the guest's object is changed, and its serial is left alone. The pin must therefore
    // still show the same serial but the earlier width of 64.
    texture(TEX_A)->d.width = 999;
    uint64_t handle = call(nvnp_nvnCommandBufferEndRecording, CMDBUF);

    // The 8 bytes skipped are the OP_BEGIN, so rec points at the header of the first command, with
    // its payload right behind it.
    const uint8_t *rec = guest<uint8_t>(handle) + 8;
    const p_bind_handles *h = (const p_bind_handles *)(rec + sizeof(op_hdr));
    EXPECT_EQ(h->src, HANDLES);
    EXPECT_EQ(h->h[0], old_handles[0]);
    EXPECT_EQ(h->h[1], old_handles[1]);
    // A record's size includes its header, so adding it to the record's start gives the start of
    // the next one, here the copy.
    rec += ((const op_hdr *)rec)->size;
    const p_copy_b2t *copy = (const p_copy_b2t *)(rec + sizeof(op_hdr));
    EXPECT_EQ(memcmp(&copy->r, &old_region, sizeof old_region), 0);
    EXPECT_EQ(memcmp(&copy->view, &old_view, sizeof old_view), 0);
    EXPECT_NE((uint64_t)(uintptr_t)copy->tex, TEX_A) << "the pin, not the game's object";
    EXPECT_EQ(copy->tex->serial, texture(TEX_A)->serial);
    EXPECT_EQ(copy->tex->d.width, 64u) << "pinned before the game changed it";
    call(nvnp_nvnCommandBufferFinalize, CMDBUF);
}

TEST(NvnCmdEntries, RecordsFollowOneAnotherAndChargesAddUp)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    std::vector<EntryCase> cases = recording_cases();
    call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
    call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
    uint64_t before = cmdbuf()->hw_used;
    uint64_t charge = 0;
    // All cases go into one recording without a new begin. An entry whose record or charge
    // depended on an earlier command would pass alone and fail here.
    for (const EntryCase &c : cases) {
        call(c.entry, CMDBUF, c.args);
        charge += c.charge;
    }
    EXPECT_EQ(cmdbuf()->hw_used - before, charge);
    uint64_t handle = call(nvnp_nvnCommandBufferEndRecording, CMDBUF);
    const copy_prefix *prefix = prefix_of_handle(handle);
    std::vector<uint8_t> expect;
    for (const EntryCase &c : cases)
        expect.insert(expect.end(), c.expect.data(), c.expect.data() + c.expect.bytes());
    // This has to stop the test on a mismatch: the next check reads expect.size() bytes from the
    // stream, which would run past the end of a shorter one. The extra 16 are OP_BEGIN and OP_END.
    ASSERT_EQ(prefix->bytes, expect.size() + 16);
    EXPECT_EQ(bytes_of(guest<uint8_t>(handle) + 8, expect.size()), expect);
    EXPECT_EQ(nvn_stream_check(guest<void>(handle), prefix->bytes).verdict, NVN_STREAM_OK);
    call(nvnp_nvnCommandBufferFinalize, CMDBUF);
}

TEST(NvnCmdEntries, RejectedArgumentsEndTheProcess)
{
    struct Case {
        const char *name;
        GuestFn entry;
        Args args;
        // Searched for as part of the output, so the start of a message is enough, as in the case
        // of shader stage 9. Arguments of 0xFFFFFFFF appear as -1, because the entries read them
        // as signed.
        const char *message;
    } cases[] = {
        {ENTRY(SetScissors), {{16, 1, RECTS}}, "nvn: SetScissors first 16 n 1"},
        {ENTRY(SetScissors), {{0, 17, RECTS}}, "nvn: SetScissors first 0 n 17"},
        {ENTRY(SetScissors), {{0xFFFFFFFF, 1, RECTS}}, "nvn: SetScissors first -1 n 1"},
        {ENTRY(SetDepthRanges), {{2, 15, FLOATS}}, "nvn: SetDepthRanges first 2 n 15"},
        {ENTRY(SetDepthRanges), {{0, 0xFFFFFFFF, FLOATS}}, "nvn: SetDepthRanges first 0 n -1"},
        {ENTRY(BindTransformFeedbackBuffer),
         {{1, BUF, 16}},
         "nvn: BindTransformFeedbackBuffer: buffer 1 (only 0 is replayed)"},
        {ENTRY(SetRenderEnableConditional),
         {{2, BUF}},
         "nvn: SetRenderEnableConditional: unknown mode 2"},
        {ENTRY(SetRenderEnableConditional),
         {{0xFFFFFFFF, BUF}},
         "nvn: SetRenderEnableConditional: unknown mode -1"},
        {ENTRY(UpdateUniformBuffer),
         {{BUF, 0, 0, 0x1000001, UB_DATA}},
         "nvn: UpdateUniformBuffer of 0x1000001 bytes"},
        // Every slot, count and pointer of the game's that would reach an array of the host (the
        // recording, the replay's binding tables) is checked where it enters.
        {ENTRY(ClearColor), {{8, WORDS, 0xF}}, "nvn: ClearColor: colour target 8 (of 8)"},
        {ENTRY(ClearColorui),
         {{0xFFFFFFFF, WORDS, 0xF}},
         "nvn: ClearColorui: colour target -1 (of 8)"},
        {ENTRY(ClearColori), {{0, 0, 0xF}}, "nvn: ClearColori with a null colour pointer"},
        {ENTRY(BindVertexBuffer), {{16, BUF, 16}}, "nvn: BindVertexBuffer: buffer 16 (of 16)"},
        {ENTRY(BindUniformBuffer),
         {{6, 0, BUF, 16}},
         "nvn: BindUniformBuffer: shader stage 6 (of 6)"},
        {ENTRY(BindUniformBuffer),
         {{5, 18, BUF, 16}},
         "nvn: BindUniformBuffer: 1 bindings from slot 18 pass the stage's 18 slots"},
        {ENTRY(BindStorageBuffer),
         {{0, 16, BUF, 16}},
         "nvn: BindStorageBuffer: 1 bindings from slot 16 pass the stage's 16 slots"},
        {ENTRY(BindStorageBuffer),
         {{0xFFFFFFFF, 0, BUF, 16}},
         "nvn: BindStorageBuffer: shader stage -1 (of 6)"},
        {ENTRY(BindTexture),
         {{0, 128, 0x42}},
         "nvn: BindTexture: 1 bindings from slot 128 pass the stage's 128 slots"},
        {ENTRY(BindSeparateSampler),
         {{1, 0xFFFFFFFF, 0x42}},
         "nvn: BindSeparateSampler: 1 bindings from slot -1 pass the stage's 128 slots"},
        {ENTRY(BindImage),
         {{0, 32, 0x42}},
         "nvn: BindImage: 1 bindings from slot 32 pass the stage's 32 slots"},
        {ENTRY(BindSeparateTexture), {{9, 0, 0x42}}, "nvn: BindSeparateTexture: shader stage 9"},
        {ENTRY(BindTextures),
         {{0, 100, 32, HANDLES}},
         "nvn: BindTextures: 32 bindings from slot 100 pass the stage's 128 slots"},
        {ENTRY(BindImagesDeferred),
         {{2, 16, 17, HANDLES}},
         "nvn: BindImagesDeferred: 17 bindings from slot 16 pass the stage's 32 slots"},
        {ENTRY(BindTextures), {{0, 0, 3, 0}}, "nvn: BindTextures: 3 handles at a null pointer"},
        {ENTRY(SetViewports), {{0, 2, 0}}, "nvn: SetViewports: 2 viewports at a null pointer"},
        {ENTRY(SetScissors), {{0, 1, 0}}, "nvn: SetScissors: 1 scissors at a null pointer"},
        {ENTRY(SetDepthRanges),
         {{0, 2, 0}},
         "nvn: SetDepthRanges: 2 depth ranges at a null pointer"},
        {ENTRY(BindVertexAttribState),
         {{3, 0}},
         "nvn: BindVertexAttribState: 3 states at a null pointer"},
        {ENTRY(BindVertexStreamState),
         {{1, 0}},
         "nvn: BindVertexStreamState: 1 states at a null pointer"},
        {ENTRY(BindVertexBuffers),
         {{0, 2, 0}},
         "nvn: BindVertexBuffers: 2 ranges at a null pointer"},
        {ENTRY(UpdateUniformBuffer),
         {{BUF, 0, 0, 16, 0}},
         "nvn: UpdateUniformBuffer: 16 bytes at a null pointer"},
        {ENTRY(SignalEvent), {{0, 0, 0, 0, 1}}, "nvn: SignalEvent with a null event pointer"},
        {ENTRY(BindBlendState), {{0}}, "nvn: BindBlendState with a null state object pointer"},
        {ENTRY(BindDepthStencilState),
         {{0}},
         "nvn: BindDepthStencilState with a null state object pointer"},
        {ENTRY(CopyBufferToTexture),
         {{BUF, TEX_A, 0, 0, 0}},
         "nvn: CopyBufferToTexture with a null region pointer"},
        {ENTRY(CopyTextureToBuffer),
         {{TEX_A, 0, 0, BUF, 0}},
         "nvn: CopyTextureToBuffer with a null region pointer"},
        {ENTRY(CopyTextureToTexture),
         {{TEX_A, 0, REGION_A, TEX_B, 0, 0, 0}},
         "nvn: CopyTextureToTexture with a null region pointer"},
        {ENTRY(ClearTexture),
         {{TEX_A, 0, REGION_A, 0, 0xF}},
         "nvn: ClearTexture with a null colour pointer"},
        {ENTRY(ClearTextureui),
         {{TEX_A, 0, 0, WORDS, 0xF}},
         "nvn: ClearTextureui with a null region pointer"},
        {ENTRY(SetBlendColor), {{0}}, "nvn: SetBlendColor with a null colour pointer"},
        {ENTRY(CallCommands), {{2, 0}}, "nvn: CallCommands: 2 handles at a null pointer"},
        {ENTRY(CopyCommands), {{1, 0}}, "nvn: CopyCommands: 1 handles at a null pointer"},
    };
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    for (const Case &c : cases) {
        // Each case needs a process of its own, since the entry is expected to end it. The arena
        // is filled once beforehand and is only used inside the children.
        ChildResult r = run_in_child([&] {
            call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
            call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
            call(c.entry, CMDBUF, c.args);
        });
        // Status and text are both needed. A crash on a null pointer would give a different
        // status, and a fatal stop for another reason would lack the message.
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("FATAL: ") + c.message), std::string::npos)
            << c.name << "\n"
            << r.err;
    }
}

// The last slot of each table, and a null pointer with a count of 0, are accepted.
TEST(NvnCmdEntries, TheLastSlotsAndEmptyArraysAreRecorded)
{
    struct Case {
        const char *name;
        GuestFn entry;
        Args args;
        // Only the op is compared here. The byte-for-byte check of payloads is done by the table
        // of recording cases.
        uint32_t op; // the op recorded
    } cases[] = {
        {ENTRY(ClearColor), {{7, WORDS, 0xF}}, OP_CLEAR_COLOR},
        {ENTRY(BindVertexBuffer), {{15, BUF, 16}}, OP_BIND_VBUF},
        {ENTRY(BindUniformBuffer), {{5, 17, BUF, 16}}, OP_BIND_UBO},
        {ENTRY(BindStorageBuffer), {{5, 15, BUF, 16}}, OP_BIND_SSBO},
        {ENTRY(BindTexture), {{5, 127, 0x42}}, OP_BIND_TEX},
        {ENTRY(BindSeparateSampler), {{0, 127, 0x42}}, OP_BIND_SAMP},
        {ENTRY(BindImage), {{0, 31, 0x42}}, OP_BIND_IMG},
        {ENTRY(BindTexturesDeferred), {{0, 96, 32, HANDLES}}, OP_BIND_TEX},
        {ENTRY(BindImages), {{0, 32, 0, 0}}, OP_BIND_IMG},
        {ENTRY(BindVertexAttribState), {{0, 0}}, OP_BIND_VATTR},
        {ENTRY(BindVertexBuffers), {{16, 0, 0}}, OP_BIND_VBUF},
        {ENTRY(UpdateUniformBuffer), {{BUF, 0, 0, 0, 0}}, OP_UPDATE_UB},
    };
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    // Should an entry wrongly reject one of these arguments, it ends the child and fails this
    // test, and the test program itself goes on.
    in_passing_child([&] {
        for (const Case &c : cases) {
            Recorded r = record_one(c.entry, c.args);
            // Has to stop before the header is copied, because an entry that recorded nothing
            // leaves an empty vector.
            ASSERT_GE(r.body.size(), sizeof(op_hdr)) << c.name;
            op_hdr h;
            memcpy(&h, r.body.data(), sizeof h);
            EXPECT_EQ(h.op, c.op) << c.name;
        }
        // For these two a count of 0 leaves no record at all, even with a null array.
        for (GuestFn inline_entry :
             {nvnp_nvnCommandBufferCallCommands, nvnp_nvnCommandBufferCopyCommands})
            EXPECT_TRUE(record_one(inline_entry, {{0, 0}}).body.empty());
        // SetViewports differs from them: a count of 0 still gives a record, with n = 0.
        EXPECT_TRUE(record_one(nvnp_nvnCommandBufferSetViewports, {{0, 0, 0}}).body.size() > 0);
    });
}

// The limits themselves are accepted: an UpdateUniformBuffer of exactly 16 MiB records.
TEST(NvnCmdEntries, UniformUpdateOfSixteenMebibytesIsRecorded)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    // The source needs 16 MiB of its own, far more than the 0x40000 bytes of the first arena. It
    // starts 0x1000000 above that one, so the two do not overlap. Its contents are not checked,
    // only the sizes.
    GuestArena data(GUEST_ARENA + 0x1000000, 0x1000000);
    in_passing_child([] {
        Recorded r = record_one(nvnp_nvnCommandBufferUpdateUniformBuffer,
                                {{BUF, 0, 8, 0x1000000, GUEST_ARENA + 0x1000000}});
        // The 24 bytes are the record header of 8 and the payload's head of 16. The data is
        // already a multiple of 8, so nothing is added at the end. One byte more, 0x1000001, is a
        // fatal error in the test of rejected arguments.
        ASSERT_EQ(r.body.size(), 24u + 0x1000000);
        EXPECT_EQ(r.charge, 24u + 0x1000000);
    });
}

TEST(NvnCmdEntries, InvalidArgumentsAreLoggedAndDropped)
{
    struct Case {
        const char *name;
        GuestFn entry;
        Args args;
        OpStream expect;
        uint64_t charge;
        const char *log; // NULL: nothing is logged
    };
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena(); // before the table, which names the pins
    // Recording reads its settings, and logs them, once in the parent.
    record_one(nvnp_nvnCommandBufferBarrier, {{0}});
    // Being dropped is a milder outcome than being rejected, and similar calls can differ.
    // BindUniformBuffer at slot 18 ends the process, while the array form is logged and dropped.
    // SetScissors from 1 is within the 16 allowed, but it leaves out scissor 0, the one that is
    // replayed, so it is dropped without a message. SetViewports accepts first 16 with n 0, but
    // not 17, nor 4 with 13, whose sum is 17.
    std::vector<Case> cases = {
        {ENTRY(SetRenderTargets),
         {{9, TEX_PTRS, 0, 0, 0}},
         one<p_set_rt>(OP_SET_RT,
                       [](p_set_rt &p) {
                           // Too many targets are cut to 8 and still recorded. A negative count,
                           // in the next case, becomes 0 targets while the depth target is kept.
                           p.n = 8;
                           p.color[0] = pin(TEX_A);
                           p.color[1] = pin(TEX_B);
                       }),
         248,
         "nvn: SetRenderTargets with 9 colour targets"},
        {ENTRY(SetRenderTargets),
         {{0xFFFFFFFF, TEX_PTRS, VIEW_PTRS, TEX_D, 0}},
         one<p_set_rt>(OP_SET_RT, [](p_set_rt &p) { p.depth = pin(TEX_D); }),
         248,
         "nvn: SetRenderTargets with -1 colour targets"},
        {ENTRY(SetViewports), {{17, 0, FLOATS}}, none(), 0, "nvn: SetViewports first 17 n 0"},
        {ENTRY(SetViewports), {{4, 13, FLOATS}}, none(), 0, "nvn: SetViewports first 4 n 13"},
        {ENTRY(SetViewports), {{0, 0xFFFFFFFF, 0}}, none(), 0, "nvn: SetViewports first 0 n -1"},
        {ENTRY(SetScissors), {{1, 1, RECTS}}, none(), 0, nullptr},
        {ENTRY(SetScissors), {{0, 0, RECTS}}, none(), 0, nullptr},
        {ENTRY(SetDepthRanges), {{3, 2, FLOATS}}, none(), 0, nullptr},
        {ENTRY(SetDepthRanges), {{0, 0, FLOATS}}, none(), 0, nullptr},
        {ENTRY(BindVertexAttribState),
         {{17, VATTRS}},
         none(),
         0,
         "nvn: BindVertexAttribState n 17"},
        {ENTRY(BindVertexStreamState),
         {{0xFFFFFFFF, VSTREAMS}},
         none(),
         0,
         "nvn: BindVertexStreamState n -1"},
        {ENTRY(BindVertexBuffers),
         {{10, 7, RANGES}},
         none(),
         0,
         "nvn: BindVertexBuffers first 10 n 7"},
        {ENTRY(BindStorageBuffers),
         {{0, 17, 1, RANGES}},
         none(),
         0,
         "nvn: bind of 1 buffers at 17, stage 0"},
        {ENTRY(BindUniformBuffers),
         {{0, 18, 1, RANGES}},
         none(),
         0,
         "nvn: bind of 1 buffers at 18, stage 0"},
        {ENTRY(BindUniformBuffers),
         {{6, 0, 1, RANGES}},
         none(),
         0,
         "nvn: bind of 1 buffers at 0, stage 6"},
        {ENTRY(BindUniformBuffers),
         {{0xFFFFFFFF, 0, 1, RANGES}},
         none(),
         0,
         "nvn: bind of 1 buffers at 0, stage -1"},
        {ENTRY(BindUniformBuffersDeferred),
         {{1, 0, 2, 0}},
         none(),
         0,
         "nvn: bind of 2 buffers at 0, stage 1"},
        {ENTRY(BindStorageBuffersDeferred),
         {{1, 0xFFFFFFFF, 1, RANGES}},
         none(),
         0,
         "nvn: bind of 1 buffers at -1, stage 1"},
        {ENTRY(BindStorageBuffers), {{1, 0, 0, 0}}, none(), 0, nullptr},
        {ENTRY(BindTextures), {{0, 0, 33, HANDLES}}, none(), 0, "nvn: bind of 33 handles"},
        {ENTRY(BindImagesDeferred),
         {{0, 0, 0xFFFFFFFF, HANDLES}},
         none(),
         0,
         "nvn: bind of -1 handles"},
        {ENTRY(BindSeparateSamplers), {{0, 0, 40, HANDLES}}, none(), 0, "nvn: bind of 40 handles"},
    };
    for (const Case &c : cases) {
        // One child per case, so that err holds the output of this case alone and the counts below
        // are exact.
        std::string err = in_passing_child([&] {
            Recorded r = record_one(c.entry, c.args);
            std::vector<uint8_t> want = bytes_of(c.expect.data(), c.expect.bytes());
            EXPECT_EQ(r.body, want) << c.name << ": " << describe(r.body);
            EXPECT_EQ(r.charge, c.charge) << c.name;
        });
        // The expected line is matched from the host prefix to the newline, once. A case without a
        // message must print no nvn line of any kind.
        if (c.log)
            EXPECT_EQ(count_of(err, std::string("[host] ") + c.log + "\n"), 1u) << c.name << err;
        else
            EXPECT_EQ(count_of(err, "[host] nvn: "), 0u) << c.name << err;
    }
}

TEST(NvnCmdEntries, IgnoredEntriesOnlyCountTheCall)
{
    GuestFn ignored[] = {
        nvnp_nvnCommandBufferSetColorReductionEnable,
        nvnp_nvnCommandBufferSetColorReductionThresholds,
        nvnp_nvnCommandBufferWaitSync,
        nvnp_nvnCommandBufferWaitEvent,
        nvnp_nvnCommandBufferSetShaderScratchMemory,
        nvnp_nvnCommandBufferSetPatchSize,
    };
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    in_passing_child([&] {
        // The recording entries count their own first calls here, before the ignored ones.
        record_one(nvnp_nvnCommandBufferBarrier, {{0}});
        for (GuestFn entry : ignored) {
            // The statistic goes up by one at an entry's first call in the process, so each entry
            // may appear only once in the list above, and none may have been called earlier in
            // this child.
            uint64_t distinct = gfx_stats().nvn_distinct;
            Recorded r = record_one(entry, {{BUF, 1, 2, 3}});
            EXPECT_TRUE(r.body.empty()) << describe(r.body);
            EXPECT_EQ(r.charge, 0u);
            EXPECT_EQ(gfx_stats().nvn_distinct, distinct + 1) << "the call is counted";
            // These entries have no result. x0 must still hold the command buffer on return, as
            // the wrapper is expected not to write the register.
            EXPECT_EQ(call(entry, CMDBUF, {{BUF}}), CMDBUF) << "x0 is left alone";
        }
    });
}

// --- notices once per process or per thread --------------------------------------------------

TEST(NvnCmdEntries, DifferingScissorsAndRangesAreToldOncePerProcess)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    std::string err = in_passing_child([] {
        // Both entries run twice in the same child, so a notice that was printed on each call
        // would be counted twice below. The records must be the same both times: only the first
        // rectangle or range is kept.
        for (int i = 0; i < 2; i++) {
            Recorded s = record_one(nvnp_nvnCommandBufferSetScissors, {{0, 2, DIFFERING}});
            OpStream first = one<p_scissor>(OP_SCISSOR, [](p_scissor &p) { p = {0, 0, 8, 8}; });
            EXPECT_EQ(s.body, bytes_of(first.data(), first.bytes()));
            // Of the three ranges only number 1 differs from number 0; number 2 is equal to it
            // again. That is why the notice names range 1.
            Recorded d = record_one(nvnp_nvnCommandBufferSetDepthRanges, {{0, 3, DIFFERING}});
            OpStream range = one<p_depth_range>(OP_DEPTH_RANGE, [](p_depth_range &p) {
                memcpy(&p, guest<void>(DIFFERING), sizeof p);
            });
            EXPECT_EQ(d.body, bytes_of(range.data(), range.bytes()));
        }
    });
    EXPECT_EQ(count_of(err, "nvn: SetScissors: differing scissor 1 ignored (single-scissor "
                            "replay)\n"),
              1u)
        << err;
    // The ranges are the 8-byte halves of the rectangles: {0, 0}, {8, 8}, {0, 0}.
    EXPECT_EQ(count_of(err, "nvn: SetDepthRanges: differing range 1 ignored (single-range "
                            "replay)\n"),
              1u)
        << err;
}

TEST(NvnCmdEntries, DeferredBufferNoticeNeedsTheTraceBitAtTheFirstCall)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    // The first call of an entry settles the matter for the process. The uniform entry starts with
    // the bit set and prints once in two calls. The storage entry starts with the bit clear and
    // stays silent even after the bit is set. The trace bits are changed in the child only.
    std::string err = in_passing_child([] {
        rt_trace |= RT_TRACE_GFX;
        record_one(nvnp_nvnCommandBufferBindUniformBuffersDeferred, {{0, 0, 1, RANGES}});
        record_one(nvnp_nvnCommandBufferBindUniformBuffersDeferred, {{0, 0, 1, RANGES}});
        rt_trace &= ~RT_TRACE_GFX;
        record_one(nvnp_nvnCommandBufferBindStorageBuffersDeferred, {{0, 0, 1, RANGES}});
        rt_trace |= RT_TRACE_GFX;
        record_one(nvnp_nvnCommandBufferBindStorageBuffersDeferred, {{0, 0, 1, RANGES}});
    });
    EXPECT_EQ(count_of(err, "nvn: BindUniformBuffersDeferred: buffer ranges bind at record time\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "BindStorageBuffersDeferred: buffer"), 0u) << err;
}

TEST(NvnCmdEntriesThreads, AlphaReferenceIsLoggedWhenItChangesOnTheThread)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    // The remembered value starts at -1, so the first call prints nothing. Then 0.5 prints, its
    // repeat does not, and 0.25 prints. NaN is unequal even to itself, so both NaN calls print,
    // and the 0.25 after them prints again. The second thread has its own value and adds a third
    // line for 0.25.
    std::string err = in_passing_child([] {
        for (float ref : {-1.0f, 0.5f, 0.5f, 0.25f, (float)NAN, (float)NAN, 0.25f})
            record_one(nvnp_nvnCommandBufferSetAlphaRef, {{}, {ref}});
        // Another thread starts again from -1.0.
        std::thread([] { record_one(nvnp_nvnCommandBufferSetAlphaRef, {{}, {0.25f}}); }).join();
    });
    EXPECT_EQ(count_of(err, "nvn: alpha test reference -1\n"), 0u) << err;
    EXPECT_EQ(count_of(err, "nvn: alpha test reference 0.5\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "nvn: alpha test reference 0.25\n"), 3u) << err;
    EXPECT_EQ(count_of(err, "nvn: alpha test reference nan\n"), 2u) << err;
}

// --- draw-callers lines ------------------------------------------------------------------------

// Guest frames {next frame, return address} for the frame-pointer walk.
enum : uint64_t { FRAMES = GUEST_ARENA + 0x8000, FRAME_STEP = 0x40 };

// Writes an AArch64 frame record: the address of the caller's frame, then the return address. x29
// points at such a pair.
static void put_frame(uint64_t frame, uint64_t next, uint64_t ret)
{
    uint64_t rec[2] = {next, ret};
    memcpy(guest<void>(frame), rec, sizeof rec);
}

// A chain of n frames going up the stack, the last pointing at last_next.
static uint64_t chain(int n, uint64_t last_next)
{
    // Frame i lies 0x40 above the one before it and returns to 0x7100000000 + 0x100 * (i + 1), so
    // the first returns to 0x7100000100. The result is the innermost frame, ready to be passed as
    // x29. Only the last frame's next pointer is chosen by the caller, which is where the walk is
    // made to stop.
    for (int i = 0; i < n; i++) {
        uint64_t frame = FRAMES + FRAME_STEP * (uint64_t)i;
        put_frame(frame, i + 1 < n ? frame + FRAME_STEP : last_next,
                  0x7100000000ull + 0x100 * (uint64_t)(i + 1));
    }
    return FRAMES;
}

static std::string return_addresses(int n)
{
    // Must use the same formula as chain, because the text is matched exactly: for two frames it
    // gives " 0x7100000100 0x7100000200".
    std::string s;
    for (int i = 0; i < n; i++) {
        char buf[32];
        snprintf(buf, sizeof buf, " %#llx", 0x7100000000ull + 0x100 * (unsigned long long)(i + 1));
        s += buf;
    }
    return s;
}

// Like call, but with x29 set, which call leaves at 0. It takes no float arguments, as no draw
// entry under test has any.
static void draw_with_frame(GuestFn entry, const Args &a, uint64_t x29)
{
    Cpu cpu = {};
    cpu.x[0] = CMDBUF;
    for (size_t i = 0; i < a.x.size(); i++)
        cpu.x[1 + i] = a.x[i];
    cpu.x[29] = x29;
    cpu.x[30] = LR;
    entry(&cpu);
}

TEST(NvnCmdEntries, DrawCallersLinesWalkTheGuestFramesSafely)
{
    // Unmapped and below 2^39: a walk that read it directly would crash.
    const uint64_t UNMAPPED = 0x7F00000000ull;
    // A bad next pointer ends the walk after the frame that holds it, so that frame's return
    // address is still printed. A bad x29 means no frame can be read at all, yet the line still
    // appears with the link register alone. Apart from that, ten return addresses are the most a
    // line holds.
    struct Case {
        const char *what;
        GuestFn entry;
        Args args;
        const char *head; // the line up to the first return address, after "cmd <cmdbuf>: "
        int frames;       // frames of the chain
        uint64_t last_next;
        int expected; // return addresses in the line
        uint64_t x29; // 0: the chain
    } cases[] = {
        {"three frames to a null next",
         nvnp_nvnCommandBufferDrawArrays,
         {{4, 0, 3}},
         "draw callers: frame 0 arrays prim 4 count 3",
         3,
         0,
         3,
         0},
        {"ten of twelve",
         nvnp_nvnCommandBufferDrawElements,
         {{5, 1, 36, BUF}},
         "draw callers: frame 0 elements prim 5 count 36",
         12,
         0,
         10,
         0},
        {"a next frame below its frame",
         nvnp_nvnCommandBufferDrawElementsBaseVertex,
         {{1, 1, 6, BUF, 0}},
         "draw callers: frame 0 elements-bv prim 1 count 6",
         2,
         FRAMES,
         2,
         0},
        {"a next frame in unmapped memory",
         nvnp_nvnCommandBufferDrawArraysInstanced,
         {{4, 0, 9, 0, 0}},
         "draw callers: frame 0 arrays-inst prim 4 count 9",
         2,
         UNMAPPED,
         2,
         0},
        {"a next frame past 2^39",
         nvnp_nvnCommandBufferDrawElementsInstanced,
         {{4, 2, 12, BUF, 0, 0, 1}},
         "draw callers: frame 0 elements-inst prim 4 count 12",
         1,
         1ull << 39,
         1,
         0},
        {"a misaligned x29",
         nvnp_nvnCommandBufferDrawArrays,
         {{4, 0, 3}},
         "draw callers: frame 0 arrays prim 4 count 3",
         1,
         0,
         0,
         FRAMES + 4},
        {"x29 below 64 KiB",
         nvnp_nvnCommandBufferDrawArrays,
         {{4, 0, 3}},
         "draw callers: frame 0 arrays prim 4 count 3",
         1,
         0,
         0,
         0x8000},
        {"x29 unmapped",
         nvnp_nvnCommandBufferDrawArrays,
         {{4, 0, 3}},
         "draw callers: frame 0 arrays prim 4 count 3",
         1,
         0,
         0,
         UNMAPPED},
    };
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    for (const Case &c : cases) {
        ChildResult r = run_with_settings({{"ZYQ_DRAW_CALLERS", "0"}}, [&] {
            // Each case rewrites the frames in its own child before drawing. The chain is also
            // built for the cases that pass their own x29, where it goes unused.
            uint64_t x29 = chain(c.frames, c.last_next);
            call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
            call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
            // The line belongs to the call, not to the record: the instanced case asks for 0
            // instances, which records nothing, and is still expected to print.
            draw_with_frame(c.entry, c.args, c.x29 ? c.x29 : x29);
            // There is no EndRecording or submission, so the line has to come from the draw call
            // itself.
            call(nvnp_nvnCommandBufferFinalize, CMDBUF);
        });
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        char cmd[64];
        // The link register is printed ahead of the walked frames, as it is the draw's immediate
        // caller. With it the text ends in 0x7100abcde0, before any return address from the chain.
        snprintf(cmd, sizeof cmd, " cmd %p: %#llx", (void *)(uintptr_t)CMDBUF,
                 (unsigned long long)LR);
        std::string line =
            std::string("[host] ") + c.head + cmd + return_addresses(c.expected) + "\n";
        EXPECT_EQ(count_of(r.err, line), 1u) << c.what << "\nwant " << line << "got\n" << r.err;
    }
}

TEST(NvnCmdEntries, DrawCallersLinesOnlyInTheirWindow)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    // The draw happens in frame 0, so frame 1, a negative number and an empty setting must all
    // keep it silent. The frame chain is a valid one, which leaves the setting as the sole reason
    // for no output.
    for (const char *frame : {"", "1", "-1"}) {
        ChildResult r = run_with_settings({{"ZYQ_DRAW_CALLERS", frame}}, [] {
            call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
            call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
            draw_with_frame(nvnp_nvnCommandBufferDrawArrays, {{4, 0, 3}}, chain(1, 0));
            call(nvnp_nvnCommandBufferFinalize, CMDBUF);
        });
        EXPECT_EQ(r.status, 0) << frame << "\n" << r.err;
        // Matched without a frame number, so a line for any frame would be caught.
        EXPECT_EQ(count_of(r.err, "draw callers: frame"), 0u) << frame << "\n" << r.err;
    }
}

// --- recording state -----------------------------------------------------------------------------

TEST(NvnCmdEntries, CommandsOutsideARecordingAreDroppedByTheNextBegin)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
    call(nvnp_nvnCommandBufferDrawArrays, CMDBUF, {{4, 0, 3}});
    call(nvnp_nvnCommandBufferBarrier, CMDBUF, {{1}});
    // The segment begins with room for the copy prefix. A write position beyond it shows that the
    // two commands really were appended, without which the check for an empty recording below
    // would prove nothing.
    EXPECT_GT(cmdbuf()->cur, cmdbuf()->seg + sizeof(copy_prefix)) << "appended to the buffer";
    call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
    uint64_t handle = call(nvnp_nvnCommandBufferEndRecording, CMDBUF);
    // 16 bytes are OP_BEGIN and OP_END alone, so the draw and the barrier from before the begin
    // are gone.
    EXPECT_EQ(prefix_of_handle(handle)->bytes, 16u);
    call(nvnp_nvnCommandBufferFinalize, CMDBUF);
}

// --- replay on the null back end -----------------------------------------------------------------

// Recorded through the entries, sealed and submitted: the ops the CPU can see change guest memory
// in their order, with the data as it was when recorded; nothing happens before the submission.
TEST(NvnCmdEntries, RecordingSubmittedToTheNullBackEndChangesGuestMemory)
{
    GuestArena arena(GUEST_ARENA, ARENA_SIZE);
    fill_arena();
    in_passing_child([] {
        // Done inside the child, so the other tests of this program keep the back end they had.
        use_null_gpu();
        NVNmemoryPool pool;
        NVNmemoryPoolBuilder builder;
        call(nvnp_nvnMemoryPoolBuilderSetDefaults, guest_addr(&builder));
        call(nvnp_nvnMemoryPoolBuilderSetStorage, guest_addr(&builder), {{POOL_MEM, POOL_SIZE}});
        // The builder must have its defaults before its storage is set, and both before the pool
        // is made from it. The test stops here on failure, as everything after it works on the
        // pool's memory.
        ASSERT_EQ(call(nvnp_nvnMemoryPoolInitialize, guest_addr(&pool), {{guest_addr(&builder)}}),
                  1u);
        uint8_t *mem = guest<uint8_t>(POOL_MEM);
        memset(mem, 0, POOL_SIZE);
        // Starts at 10 so that adding can be told from overwriting: the signal of 5 must leave 15,
        // and a plain store would leave 5.
        uint32_t event_word = 10;
        memcpy(mem + 0x40, &event_word, 4);
        // The targets lie 0x100 apart in the pool, clear of the event word at 0x40, so each
        // command's effect can be read on its own.
        const uint64_t UB = POOL_MEM + 0x100, COPY = POOL_MEM + 0x200, FILL = POOL_MEM + 0x300;
        const uint64_t REPORT = POOL_MEM + 0x400, COUNTER = POOL_MEM + 0x500;

        call(nvnp_nvnCommandBufferInitialize, CMDBUF, {{0}});
        call(nvnp_nvnCommandBufferBeginRecording, CMDBUF);
        call(nvnp_nvnCommandBufferSetRenderTargets, CMDBUF, {{1, TEX_PTRS, 0, 0, 0}});
        // The buffer is given 4 bytes early and the offset is 4, so the data arrives at UB only if
        // the entry adds the two.
        call(nvnp_nvnCommandBufferUpdateUniformBuffer, CMDBUF, {{UB - 4, 0, 4, 12, UB_DATA}});
        // Reads what the update before it writes, so the copy holds the right data only when the
        // two are replayed in the order they were recorded.
        call(nvnp_nvnCommandBufferCopyBufferToBuffer, CMDBUF, {{UB, COPY, 12, 0}});
        // The draw and the texture bind further down change nothing that the test reads. They
        // stand between the memory commands to show that the replay carries on past them.
        call(nvnp_nvnCommandBufferDrawArrays, CMDBUF, {{4, 0, 3}});
        call(nvnp_nvnCommandBufferClearBuffer, CMDBUF, {{FILL, 16, 0xA1B2C3D4}});
        call(nvnp_nvnCommandBufferBindTextures, CMDBUF, {{0, 0, 2, HANDLES}});
        call(nvnp_nvnCommandBufferReportValue, CMDBUF, {{77, REPORT}});
        call(nvnp_nvnCommandBufferReportCounter, CMDBUF, {{0, COUNTER}});
        call(nvnp_nvnCommandBufferSignalEvent, CMDBUF, {{EVENT, 1, 0, 0, 5}});
        uint64_t handle = call(nvnp_nvnCommandBufferEndRecording, CMDBUF);

        std::vector<uint8_t> data = bytes_of(guest<uint8_t>(UB_DATA), 12);
        memset(guest<void>(UB_DATA), 0xEE, 12); // after recording: the record keeps the old bytes
        // The entire pool is compared, not just the targets: apart from the event word set above,
        // no byte may have changed before the submission.
        std::vector<uint8_t> untouched(POOL_SIZE, 0);
        memcpy(untouched.data() + 0x40, &event_word, 4);
        EXPECT_EQ(bytes_of(mem, POOL_SIZE), untouched) << "recording runs nothing";

        // Preparing the handles comes before handing the same array to the back end. The list has
        // one entry, the recording sealed above.
        nvn_submit_prepare(&handle, 1);
        uint64_t fence = gfx_backend()->submit(&handle, 1);
        // The null back end has finished by the time submit returns, so guest memory can be
        // checked at once, without waiting on the fence.
        EXPECT_EQ(gfx_backend()->fence_done(), fence);

        EXPECT_EQ(bytes_of(mem + 0x100, 12), data);
        EXPECT_EQ(bytes_of(mem + 0x200, 12), data) << "the copy follows the update";
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(read<uint32_t>(FILL + 4 * (uint64_t)i), 0xA1B2C3D4u) << i;
        // Four words make up the 16 bytes asked for. The word after them must still hold the zero
        // from the memset.
        EXPECT_EQ(read<uint32_t>(FILL + 16), 0u) << "the fill stops at its size";
        EXPECT_EQ(read<uint32_t>(REPORT), 77u);
        EXPECT_EQ(read<uint32_t>(REPORT + 4), 0u) << "a report writes 4 bytes";
        // The report puts its timestamp 8 bytes in. Its value changes from run to run, so it is
        // only required not to be zero.
        EXPECT_NE(read<uint64_t>(COUNTER + 8), 0u) << "the counter report's timestamp";
        EXPECT_EQ(read<uint32_t>(EVENT_WORD), 15u) << "mode 1 adds the value";
        // The command buffer and then the pool are finalised last, after the submission is done
        // and every result has been read from the pool's memory.
        call(nvnp_nvnCommandBufferFinalize, CMDBUF);
        call(nvnp_nvnMemoryPoolFinalize, guest_addr(&pool));
    });
}
