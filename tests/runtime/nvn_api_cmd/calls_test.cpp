// Command buffers beyond plain recording: the game's memory callbacks and their switches,
// inlining of recorded commands with CallCommands and CopyCommands, texture pins and the
// draw-callers window.
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/child.h"
#include "tests/support/command_buffer.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

// Runs the command-buffer entry points through nvn_entry as a game would and checks what they
// record, ask for, inline or log. Cases that end the process, or depend on a setting or the trace
// bits, run in a child: it prints the line it expects on standard output, and the parent looks for
// that line on the child's standard error. The memory events and the texture pins are process-wide
// state, so the cases that count them without clearing first need a process in which nothing was
// counted before. CTL is the base address handed over as control memory.
static const uint64_t CTL = 0x40000000;

// Writes a line the parent expects on standard error to standard output: the addresses in it
// are the child's.
static void expect_line(const char *fmt, const void *a, const void *b = nullptr)
{
    // A format may use fewer arguments than are passed: printf evaluates the extra ones and
    // ignores them, so a message without an address passes nullptr.
    printf(fmt, a, b);
    printf("\n");
    // Flushed at once because the next call may end the process, and text still in the buffer
    // could then be lost.
    fflush(stdout);
}

// Every line the child announced on standard output appears on its standard error.
static void expect_announced_lines(const ChildResult &r)
{
    ASSERT_FALSE(r.out.empty());
    // The walk needs every announced line to end in a newline. Without one, nl would be npos and
    // at would wrap to 0, so the loop would start over. Each line is searched for as the tail of a
    // line on standard error, so a prefix before it is accepted.
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        std::string line = r.out.substr(at, nl - at);
        EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << line << "\n--\n" << r.err;
        at = nl + 1;
    }
}

// --- memory callbacks --------------------------------------------------------------------------

struct MemoryEvent {
    // The callback's first four argument registers, in order. Event 0 asks for command memory,
    // with a minimum of 512 bytes, and event 1 for control memory, with a minimum of 256; data is
    // the value set beside the callback.
    uint64_t cmd, event, min, data;
    bool operator==(const MemoryEvent &) const = default;
};

// Filled by memory_callback and emptied only where a test clears it, so an exact count holds from
// the last clear or from the start of the process.
static std::vector<MemoryEvent> events;
static uint64_t control_to_give; // the callback adds this much control memory when asked

// Runs in the middle of a recording call and may call back into the same command buffer, which is
// how a game supplies memory on demand. With control_to_give at 0 it only notes the request, and
// the recording has to go on without memory.
static void memory_callback(Cpu *cpu)
{
    events.push_back({cpu->x[0], cpu->x[1], cpu->x[2], cpu->x[3]});
    if (cpu->x[1] == 1 && control_to_give)
        nvn_entry(nvnp_nvnCommandBufferAddControlMemory, cpu->x[0], CTL, control_to_give);
}

static uint64_t callback_address(void)
{
    // The static local registers the function once, so each call gives the same address and the
    // getter's result can be compared with it.
    static uint64_t addr = hostfn_register("test:command buffer memory callback", memory_callback);
    return addr;
}

static void set_callback(CommandBuffer &cb, uint64_t data)
{
    nvn_entry(nvnp_nvnCommandBufferSetMemoryCallback, guest_addr(cb.cmd()), callback_address());
    nvn_entry(nvnp_nvnCommandBufferSetMemoryCallbackData, guest_addr(cb.cmd()), data);
}

TEST(NvnCmdMemoryCallback, AskedForAtEveryRecordingWithoutMemory)
{
    CommandBuffer cb;
    uint64_t self = guest_addr(cb.cmd());
    cb.record_bytes(16);
    EXPECT_TRUE(events.empty()) << "no callback set";
    set_callback(cb, 0xDA7A);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetMemoryCallback, guest_addr(cb.cmd())),
              callback_address());
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetMemoryCallbackData, guest_addr(cb.cmd())), 0xDA7Au);
    uint64_t a = cb.record_bytes(16), b = cb.record_bytes(16);
    std::vector<MemoryEvent> want = {{self, 0, 512, 0xDA7A},
                                     {self, 1, 256, 0xDA7A},
                                     {self, 0, 512, 0xDA7A},
                                     {self, 1, 256, 0xDA7A}};
    EXPECT_EQ(events, want);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetControlMemoryUsed, guest_addr(cb.cmd())), 0u);
    // Control memory handed to a buffer ends the recordings attributed to that range. The range
    // from 0 to 1 MiB would catch these two if having no control memory had been taken as memory
    // at address 0.
    CommandBuffer other;
    other.control(0, 1 << 20);
    EXPECT_EQ(nvn_handle_live(a) + nvn_handle_live(b), 2) << "copies without control memory stay";
}

TEST(NvnCmdMemoryCallback, SwitchesTurnEachEventOffAndOn)
{
    CommandBuffer cb;
    uint64_t self = guest_addr(cb.cmd());
    set_callback(cb, 1);
    // Each case gives the two flags and the events one recording must then raise. 0x100 has a low
    // byte of 0 and counts as off, while 0x1FF has 0xFF there and counts as on, so only event 1 is
    // left.
    struct Case {
        uint64_t command_flag, control_flag;
        std::vector<uint64_t> events;
    } cases[] = {
        {0, 1, {1}},    {1, 0, {0}}, {0, 0, {}}, {0x100, 0x1FF, {1}}, // the flag is the low byte
        {1, 1, {0, 1}},
    };
    for (const Case &c : cases) {
        nvn_entry(nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled, guest_addr(cb.cmd()),
                  c.command_flag);
        nvn_entry(nvnp_nvnCommandBufferSetControlMemoryCallbackEnabled, guest_addr(cb.cmd()),
                  c.control_flag);
        events.clear();
        cb.record_bytes(16);
        std::vector<MemoryEvent> want;
        for (uint64_t e : c.events)
            want.push_back({self, e, e ? 256u : 512u, 1});
        EXPECT_EQ(events, want) << c.command_flag << " " << c.control_flag;
    }
    // Initialize turns both on again.
    nvn_entry(nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled, guest_addr(cb.cmd()), 0);
    nvn_entry(nvnp_nvnCommandBufferSetControlMemoryCallbackEnabled, guest_addr(cb.cmd()), 0);
    nvn_entry(nvnp_nvnCommandBufferFinalize, guest_addr(cb.cmd()));
    nvn_entry(nvnp_nvnCommandBufferInitialize, guest_addr(cb.cmd()), CommandBuffer::DEVICE);
    // Set again so that the count below tests the switches alone, whatever Initialize does with
    // the callback.
    set_callback(cb, 1);
    events.clear();
    cb.record_bytes(16);
    EXPECT_EQ(events.size(), 2u);
}

TEST(NvnCmdMemoryCallback, MemoryAddedInsideTheCallbackTakesTheRecording)
{
    CommandBuffer cb;
    set_callback(cb, 0);
    control_to_give = 4096;
    // With command memory present, the recording has only control memory to ask for, which gives a
    // single event.
    cb.command(nullptr, 0x1000, 4096);
    uint64_t h = cb.record_bytes(16);
    EXPECT_EQ(events.size(), 1u) << "only the control memory was missing";
    EXPECT_EQ(cb.cmd()->ctl, CTL);
    // The first recording takes 64 of the 4096 bytes added by the callback. The rest is enough for
    // the second, so no further event comes.
    EXPECT_EQ(cb.cmd()->ctl_used, 64u);
    cb.record_bytes(16);
    EXPECT_EQ(events.size(), 1u);
    CommandBuffer other;
    // A single byte at CTL is enough: it overlaps the 64 bytes the first recording took there, and
    // that recording is released.
    other.control(CTL, 1);
    EXPECT_EQ(nvn_handle_live(h), 0) << "the first copy was attributed to the new memory";
}

TEST(NvnCmdMemoryCallback, TracedWithTheGraphicsBit)
{
    ChildResult r = run_in_child([] {
        // Set inside the child, so the trace bit does not reach the other tests.
        rt_trace |= RT_TRACE_GFX;
        CommandBuffer cb;
        set_callback(cb, 0);
        void *fn = (void *)(uintptr_t)callback_address();
        expect_line("nvn: command buffer %p: memory callback %p (command memory, 512 bytes)",
                    cb.cmd(), fn);
        expect_line("nvn: command buffer %p: memory callback %p (control memory, 256 bytes)",
                    cb.cmd(), fn);
        cb.record_bytes(16);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    expect_announced_lines(r);
}

// --- inlining ----------------------------------------------------------------------------------

static std::vector<uint8_t> body_of(uint64_t handle)
{
    // Drops the 8 bytes at each end that frame a recording and keeps its records. The stream must
    // have at least 16 bytes; an empty recording has exactly those, so its body is empty.
    std::vector<uint8_t> s = stream_of(handle);
    return std::vector<uint8_t>(s.begin() + 8, s.end() - 8);
}

TEST(NvnCmdInline, CallAndCopyCommandsInlineTheRecordsBetweenBeginAndEnd)
{
    // Both entries must give the same result: the records are copied into the calling buffer, and
    // the source recordings stay as they were.
    struct Entry {
        const char *name;
        void (*fn)(Cpu *);
    } entries[] = {
        {"CallCommands", nvnp_nvnCommandBufferCallCommands},
        {"CopyCommands", nvnp_nvnCommandBufferCopyCommands},
    };
    for (const Entry &e : entries) {
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        cb.add(OP_DRAW, 20, 1);
        cb.add(OP_BARRIER, 8, 2);
        // The stream has 64 bytes: the draw takes 32 (20 of payload plus 8, rounded up), the
        // barrier 16 (8 plus 8), and the frame 16.
        uint64_t x = cb.end();
        uint64_t empty = cb.record_bytes(16);
        uint64_t y = cb.record_bytes(64, 9);
        nvn_submit_prepare(nullptr, 0);
        nvn_submit_prepare(nullptr, 0);

        uint64_t hw_before = cb.cmd()->hw_used; // charges add up until command memory is added
        cb.begin();
        cb.add(OP_DISPATCH, 24, 3);
        uint64_t handles[] = {x, empty, y};
        nvn_entry(e.fn, guest_addr(cb.cmd()), 3, guest_addr(handles));
        // Although a dispatch was recorded just before, the call leaves last_rec at 0, so it
        // refers neither to that dispatch nor to an inlined record.
        EXPECT_EQ(cb.cmd()->last_rec, 0u) << e.name;
        cb.add(OP_CLEAR_BUF, 24, 4);
        // Read before end(), so the difference covers the records without the 16 framing bytes: 32
        // for the dispatch, 48 for x, the body of y, and 32 for the clear.
        uint64_t hw = cb.cmd()->hw_used - hw_before;
        uint64_t z = cb.end();

        std::vector<uint8_t> got;
        std::vector<uint8_t> own = body_of(z);
        std::vector<uint8_t> bx = body_of(x), by = body_of(y);
        // The first and last 32 bytes are taken from the result itself, so the comparison proves
        // what lies between them: the body of x directly followed by that of y, with nothing for
        // the empty recording and no frame bytes carried over.
        got.insert(got.end(), own.begin(), own.begin() + 32); // the dispatch
        got.insert(got.end(), bx.begin(), bx.end());
        got.insert(got.end(), by.begin(), by.end());
        got.insert(got.end(), own.end() - 32, own.end()); // the clear
        EXPECT_EQ(own, got) << e.name;
        EXPECT_EQ(hw, 32u + bx.size() + by.size() + 32) << e.name;
        EXPECT_EQ(prefix_of_handle(x)->used_at, nvn_submit_count()) << "stamped with the count";
        // The empty recording adds no bytes to the result but still counts as used.
        EXPECT_EQ(prefix_of_handle(empty)->used_at, nvn_submit_count());
        EXPECT_EQ(stream_of(x).size(), 64u) << "the inlined copy is unchanged";
    }
}

TEST(NvnCmdInline, CountsBelowOneInlineNothing)
{
    CommandBuffer cb;
    cb.control(CTL, 4096);
    cb.begin();
    // The count is the low 32 bits read as signed: 0xFFFFFFFF is -1, 0x100000000 is 0, and
    // 0x80000000 is the lowest negative value. The handle array is null, so it must not be read
    // either.
    for (uint64_t count : {0ull, 0xFFFFFFFFull, 0x100000000ull, 0x80000000ull})
        nvn_entry(nvnp_nvnCommandBufferCallCommands, guest_addr(cb.cmd()), count, 0);
    EXPECT_EQ(nvn_handle_bytes(cb.end()), 16u);
}

TEST(NvnCmdInline, NullAndDeadHandlesEndTheProcess)
{
    struct Case {
        const char *what;
        void (*run)(CommandBuffer &cb);
    } cases[] = {
        {"null",
         [](CommandBuffer &cb) {
             expect_line("nvn: CopyCommands with a null handle", nullptr);
             uint64_t none = 0;
             nvn_entry(nvnp_nvnCommandBufferCopyCommands, guest_addr(cb.cmd()), 1,
                       guest_addr(&none));
         }},
        {"released",
         [](CommandBuffer &cb) {
             uint64_t h[2] = {cb.record_bytes(16), 0};
             // Handing over the same control memory again releases the recording that was
             // attributed to it, so h[0] is now stale. The null handle after it is not reached,
             // since the handles are checked in order.
             cb.control(CTL, 4096);
             expect_line("nvn: CallCommands: command handle %p is not a live recording (released "
                         "or never recorded)",
                         (void *)(uintptr_t)h[0]);
             cb.begin();
             nvn_entry(nvnp_nvnCommandBufferCallCommands, guest_addr(cb.cmd()), 2, guest_addr(h));
         }},
        {"never recorded",
         [](CommandBuffer &cb) {
             uint64_t h = 0x123450;
             expect_line("nvn: CopyCommands: command handle %p is not a live recording (released "
                         "or never recorded)",
                         (void *)(uintptr_t)h);
             nvn_entry(nvnp_nvnCommandBufferCopyCommands, guest_addr(cb.cmd()), 1, guest_addr(&h));
         }},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            CommandBuffer cb;
            cb.control(CTL, 4096);
            c.run(cb);
        });
        EXPECT_EQ(r.status, 70) << c.what << r.err;
        ASSERT_FALSE(r.out.empty()) << c.what;
        // The child's output still has its newline, so this matches the message to the end of its
        // line and not just its beginning.
        EXPECT_NE(r.err.find("FATAL: " + r.out), std::string::npos) << c.what << ": " << r.err;
    }
}

// --- texture pins ------------------------------------------------------------------------------

static tex_t texture(uint64_t serial, uint32_t width)
{
    tex_t t;
    // Clears the whole object first, so that the memcmp of a pin with its source compares no
    // leftover stack bytes in the fields not set here.
    memset(&t, 0, sizeof t);
    t.magic = NVN_TAG_TEXTURE;
    t.d.width = width;
    t.serial = serial;
    return t;
}

TEST(NvnTexPin, OneCopyPerSerialForTheLifeOfTheProcess)
{
    EXPECT_EQ(tex_pin(nullptr), nullptr);
    // The serial alone identifies a texture: a_again differs in width and address but shares
    // serial 7 and must get the pin of a, while serial 8 gets its own.
    tex_t a = texture(7, 64), a_again = texture(7, 99), b = texture(8, 32);
    const tex_t *pa = tex_pin(&a);
    ASSERT_NE(pa, nullptr);
    EXPECT_NE(pa, &a);
    EXPECT_EQ(memcmp(pa, &a, sizeof a), 0);
    a.d.width = 128; // the game changes its object; the pin keeps the first copy
    EXPECT_EQ(tex_pin(&a), pa);
    EXPECT_EQ(tex_pin(&a_again), pa) << "another object with the same serial";
    EXPECT_EQ(pa->d.width, 64u);
    const tex_t *pb = tex_pin(&b);
    EXPECT_NE(pb, pa);

    std::vector<const tex_t *> seen;
    nvn_pins_each(
        [](const tex_t *pin, void *ctx) { ((std::vector<const tex_t *> *)ctx)->push_back(pin); },
        &seen);
    // Exactly the pins for serials 7 and 8: the null texture and the repeated calls added none.
    // The walk promises no order, so both orders pass.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE((seen[0] == pa && seen[1] == pb) || (seen[0] == pb && seen[1] == pa));
}

TEST(NvnTexPinThreads, ThreadsRacingForASerialShareOnePin)
{
    enum { THREADS = 8, SERIALS = 200 };
    std::vector<tex_t> textures;
    for (int i = 0; i < SERIALS; i++)
        textures.push_back(texture(1000 + i, i));
    // Each thread writes only its own row, so the rows need no lock, and they are compared after
    // the joins.
    std::vector<std::vector<const tex_t *>> got(THREADS, std::vector<const tex_t *>(SERIALS));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            // Each thread starts 37 places after the one before: thread 1 at 37, thread 7 at 259 %
            // 200 = 59. They meet the serials in different orders, which mixes first pins with
            // lookups of existing ones.
            for (int i = 0; i < SERIALS; i++)
                got[t][(i + 37 * t) % SERIALS] = tex_pin(&textures[(i + 37 * t) % SERIALS]);
        });
    for (std::thread &t : threads)
        t.join();
    for (int t = 1; t < THREADS; t++)
        EXPECT_EQ(got[t], got[0]);
    // Equal rows alone would not show a duplicate pin that was made and then dropped by its
    // caller; the count of 200 does.
    size_t pins = 0;
    nvn_pins_each([](const tex_t *, void *ctx) { ++*(size_t *)ctx; }, &pins);
    EXPECT_EQ(pins, (size_t)SERIALS);
}

// A callback of the walk that pins, a texture not pinned yet (the lock taken exclusively) or one
// that is (taken shared again), would wait for the walk's own lock: it ends the process.
TEST(NvnTexPin, PinningFromInsideTheWalkEndsTheProcess)
{
    for (uint64_t already : {0, 1}) {
        ChildResult r = run_in_child([already] {
            // Static because the callback must convert to a plain function pointer and so cannot
            // capture. Pinning first before the walk ensures there is a pin for which the callback
            // runs.
            static tex_t first = texture(2000, 16), other = texture(2001, 16);
            tex_pin(&first);
            static tex_t *to_pin;
            to_pin = already ? &first : &other;
            nvn_pins_each([](const tex_t *, void *) { tex_pin(to_pin); }, nullptr);
        });
        EXPECT_EQ(r.status, 70) << already << r.err;
        EXPECT_NE(r.err.find("FATAL: nvn: a texture was pinned from inside nvn_pins_each, which "
                             "holds the pins' lock; its callbacks must not pin\n"),
                  std::string::npos)
            << r.err;
    }
    // After the walk the thread pins as before.
    tex_t later = texture(2002, 16);
    // An empty walk in the parent shows that the ban on pinning ends with the walk and does not
    // stay with the thread.
    nvn_pins_each([](const tex_t *, void *) {}, nullptr);
    EXPECT_NE(tex_pin(&later), nullptr);
}

TEST(NvnTexPin, AnUninitializedTextureEndsTheProcess)
{
    ChildResult r = run_in_child([] {
        // The tag is valid and only the serial is 0, so it is the serial that marks the object as
        // uninitialized.
        tex_t t = texture(0, 16);
        expect_line("nvn: a recording references the uninitialized texture object %p", &t);
        tex_pin(&t);
    });
    EXPECT_EQ(r.status, 70) << r.err;
    EXPECT_NE(r.err.find("FATAL: " + r.out), std::string::npos) << r.err;
}

// --- the draw-callers window -------------------------------------------------------------------

TEST(NvnDrawCallers, OpenInFrameNAndTheNext)
{
    // The window is frame N and the one after it. N is read with C prefixes, so 0x10 opens at 16
    // and 010 at 8. An empty value or -1 is off without a message, while trailing text, as in 5x,
    // refuses the whole value.
    struct Case {
        const char *value;
        std::vector<int> open; // at frames 0 to 19
        bool refused;          // a value that is no number, told and taken as off
    } cases[] = {
        {nullptr, {}, false}, {"", {}, false},        {"-1", {}, false}, {"0x10", {16, 17}, false},
        {"5", {5, 6}, false}, {"010", {8, 9}, false}, {"zz", {}, true},  {"5x", {}, true},
    };
    for (const Case &c : cases) {
        std::vector<Setting> settings;
        if (c.value)
            settings.push_back({"ZYQ_DRAW_CALLERS", c.value});
        ChildResult r = run_with_settings(settings, [&] {
            std::vector<int> open;
            for (int f = 0; f < 20; f++) {
                gfx_counters.frames = (uint64_t)f;
                if (nvn_callers_on())
                    open.push_back(f);
            }
            EXPECT_EQ(open, c.open) << (c.value ? c.value : "unset");
            // The expectation above fails in the child, so its result has to reach the parent as
            // the exit status.
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(has(r.err, std::string("[host] cfg: ZYQ_DRAW_CALLERS=") +
                                 (c.value ? c.value : "") + " is not a frame number; using off\n"),
                  c.refused)
            << r.err;
    }
}

TEST(NvnDrawCallers, RecordingAndInliningLogTheirLines)
{
    ChildResult r = run_with_settings({{"ZYQ_DRAW_CALLERS", "3"}}, [] {
        // With N = 3 the window covers frames 3 and 4, so this is its last open frame.
        gfx_counters.frames = 4;
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        // The announcement follows the recording here, since the handle in the line is known only
        // once end() returns. 0xABC is the caller address the log must show as lr.
        uint64_t h = cb.end(0xABC);
        char line[200];
        snprintf(line, sizeof line,
                 "draw callers: EndRecording cmd %p -> handle %p (16 bytes), lr 0xabc",
                 (void *)cb.cmd(), (void *)(uintptr_t)h);
        printf("%s\n", line);
        printf("draw callers: CallCommands cmd %p inlines handle %#llx\n", (void *)cb.cmd(),
               (unsigned long long)h);
        fflush(stdout);
        cb.begin();
        nvn_entry(nvnp_nvnCommandBufferCallCommands, guest_addr(cb.cmd()), 1, guest_addr(&h));
        gfx_counters.frames = 5; // closed: no more lines
        cb.end(0xDEF);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    expect_announced_lines(r);
    EXPECT_EQ(r.err.find("lr 0xdef"), std::string::npos) << r.err;
}
