// The graphics start-up overrides, found by their guest symbols as the boot finds them: what each
// records, the video-interface handles and their checks, the vsync event, and nvnBootstrapLoader.
//
// The overrides keep their state for the process, so every case runs in a child.
#include <string>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/nvn_api.h"
#include "runtime/ov_gfx.h"
#include "tests/support/child.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/text.h"

// Drives the graphics start-up overrides the way a guest would: call() looks an override up by
// symbol, loads x0 to x3, runs it and hands back the registers for checking. vi_open() chains the
// video requests, each taking the handle the one before it wrote. Recorded state is read through
// ov_nv_state(), and nearly every assertion runs inside a child, whose exit status and error
// output the parent then checks. Fatal cases differ: there the override itself must end the child,
// so nothing follows the call.
static const char SET_ALLOCATOR[] =
    "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_";
static const char INITIALIZE_GRAPHICS[] = "_ZN2nv18InitializeGraphicsEPvm";
static const char SET_DEVTOOLS_ALLOCATOR[] =
    "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_";
static const char VI_INITIALIZE[] = "_ZN2nn2vi10InitializeEv";
static const char OPEN_DISPLAY[] = "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE";
static const char CREATE_LAYER[] = "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE";
static const char NATIVE_WINDOW[] = "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE";
static const char SCALING_MODE[] = "_ZN2nn2vi19SetLayerScalingModeEPNS0_5LayerENS0_11ScalingModeE";
static const char VSYNC_EVENT[] =
    "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";
static const char BOOTSTRAP[] = "nvnBootstrapLoader";

// The x0 value expected of a vi request that is turned down; a request that succeeds leaves 0
// instead.
static const uint64_t REFUSED = 0xF601;
// Outputs start with this pattern, so a test can tell a refused request that wrote nothing from
// one that wrote zero.
static const uint64_t UNTOUCHED = 0x5555555555555555;

// Runs the override of the guest symbol with x0 to x3 and returns the state it left.
static Cpu call(const char *symbol, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0,
                uint64_t x3 = 0)
{
    // EXPECT_NE reports a missing override but does not stop, so the null check further down keeps
    // the test from calling through a null pointer. In that case the returned x0 is simply the
    // argument.
    GuestFn fn = hostfn_override(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    Cpu cpu = {};
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    cpu.x[2] = x2;
    cpu.x[3] = x3;
    if (fn)
        fn(&cpu);
    return cpu;
}

// The display, layer and window handed out after nn::vi::Initialize.
struct ViHandles {
    uint64_t display = UNTOUCHED, layer = UNTOUCHED, window = UNTOUCHED;
};

// Initialize must come first, since the requests are refused before it. The order of the other
// three matters too: CreateLayer needs the display that OpenDefaultDisplay wrote, and
// GetNativeWindow needs the layer.
static ViHandles vi_open(void)
{
    ViHandles h;
    call(VI_INITIALIZE);
    EXPECT_EQ(call(OPEN_DISPLAY, guest_addr(&h.display)).x[0], 0u);
    EXPECT_EQ(call(CREATE_LAYER, guest_addr(&h.layer), h.display).x[0], 0u);
    EXPECT_EQ(call(NATIVE_WINDOW, guest_addr(&h.window), h.layer).x[0], 0u);
    return h;
}

TEST(OvGfx, AllocatorsAreRecordedAndX0IsKept)
{
    ChildResult r = run_in_child([] {
        // This pointer is fetched before any setter runs and read again after each one, so the
        // test also relies on the state being updated in place.
        const OvNvState *nv = ov_nv_state();
        EXPECT_EQ(nv->graphics.alloc, 0u);
        // All eight arguments differ, so a swapped field or a mix-up between the graphics and
        // devtools allocators would show. x0 must come back unchanged.
        EXPECT_EQ(call(SET_ALLOCATOR, 0x1000, 0x2000, 0x3000, 0x4000).x[0], 0x1000u);
        EXPECT_EQ(call(SET_DEVTOOLS_ALLOCATOR, 0x5000, 0x6000, 0x7000, 0x8000).x[0], 0x5000u);
        EXPECT_EQ(nv->graphics.alloc, 0x1000u);
        EXPECT_EQ(nv->graphics.free, 0x2000u);
        EXPECT_EQ(nv->graphics.realloc, 0x3000u);
        EXPECT_EQ(nv->graphics.user, 0x4000u);
        EXPECT_EQ(nv->devtools.alloc, 0x5000u);
        EXPECT_EQ(nv->devtools.user, 0x8000u);
        // Only the graphics set is written again: its user value becomes 0x40 while the devtools
        // one must stay 0x8000.
        call(SET_ALLOCATOR, 0x10, 0x20, 0x30, 0x40);
        EXPECT_EQ(nv->graphics.user, 0x40u) << "each call overwrites";
        EXPECT_EQ(nv->devtools.user, 0x8000u);
        // Recording allocators does not count as initialization; the flag becomes 1 in the
        // InitializeGraphics case below.
        EXPECT_EQ(nv->initialized, 0);
        // Failed expectations are recorded in the child, so its exit status has to carry them to
        // the parent, which checks for 0.
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvGfx, GraphicsWorkMemoryIsRecorded)
{
    ChildResult r = run_in_child([] {
        EXPECT_EQ(call(INITIALIZE_GRAPHICS, 0x7100000000, 0x800000).x[0], 0x7100000000u);
        const OvNvState *nv = ov_nv_state();
        EXPECT_EQ(nv->memory, 0x7100000000u);
        EXPECT_EQ(nv->memory_size, 0x800000u);
        EXPECT_EQ(nv->initialized, 1);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole error output is compared, so an additional log line from the override would fail
    // the case as well.
    EXPECT_EQ(r.err, "[host] nv: graphics work memory 0x7100000000+0x800000 recorded\n");
}

TEST(OvGfx, MissingWorkMemoryEndsTheProcess)
{
    // Either half missing is enough to be fatal: an address without a size, a size without an
    // address, or neither. The messages print zero as a plain 0 and other values with 0x.
    const struct {
        uint64_t memory, size;
        const char *message;
    } cases[] = {
        {0x7100000000, 0,
         "FATAL: nv::InitializeGraphics: no graphics work memory (0x7100000000, 0)\n"},
        {0, 0x1000, "FATAL: nv::InitializeGraphics: no graphics work memory (0, 0x1000)\n"},
        {0, 0, "FATAL: nv::InitializeGraphics: no graphics work memory (0, 0)\n"},
    };
    for (const auto &c : cases) {
        // Each row needs its own child because the first fatal call ends the process.
        ChildResult r = run_in_child([&] { call(INITIALIZE_GRAPHICS, c.memory, c.size); });
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.message;
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(OvGfx, BeforeInitializeEveryViRequestIsRefused)
{
    ChildResult r = run_in_child([] {
        uint64_t out = UNTOUCHED, event[4] = {};
        EXPECT_EQ(call(OPEN_DISPLAY, guest_addr(&out)).x[0], REFUSED);
        // The parent handle is 0 on purpose: it must not be taken for a match with a handle that
        // has not been handed out yet.
        EXPECT_EQ(call(CREATE_LAYER, guest_addr(&out), 0).x[0], REFUSED);
        EXPECT_EQ(call(NATIVE_WINDOW, guest_addr(&out), 0).x[0], REFUSED);
        EXPECT_EQ(call(VSYNC_EVENT, guest_addr(event), 0).x[0], REFUSED);
        // One output serves all three requests, so this single check shows that none of them wrote
        // to it.
        EXPECT_EQ(out, UNTOUCHED);
        // The call has no result, so x0 keeps the layer argument. Before Initialize even an
        // unknown layer is ignored, whereas afterwards it is fatal.
        EXPECT_EQ(call(SCALING_MODE, 0x1234, 1).x[0], 0x1234u) << "does nothing";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(OvGfx, InitializeHandsOutOneDisplayLayerAndWindow)
{
    ChildResult r = run_in_child([] {
        ViHandles first = vi_open();
        // This runs Initialize a second time as well, so repeating it must neither fail nor
        // replace the handles.
        ViHandles again = vi_open();
        EXPECT_EQ(again.display, first.display);
        EXPECT_EQ(again.layer, first.layer);
        EXPECT_EQ(again.window, first.window);
        RtRange kernel = mem_layout().kernel;
        for (uint64_t h : {first.display, first.layer, first.window}) {
            EXPECT_EQ(h % 16, 0u);
            // Each handle must have at least 64 bytes of the kernel range from its address on; the
            // last address that passes is 64 below the end of the range.
            EXPECT_TRUE(h >= kernel.base && h + 64 <= kernel.base + kernel.size) << std::hex << h;
        }
        // The handles must differ from each other, since the refusal of a handle of the wrong kind
        // depends on telling them apart.
        EXPECT_NE(first.display, first.layer);
        EXPECT_NE(first.layer, first.window);
        EXPECT_NE(first.display, first.window);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvGfx, ViRequestsWithTheWrongHandleOrNoOutPointerAreRefused)
{
    ChildResult r = run_in_child([] {
        ViHandles h = vi_open();
        uint64_t out = UNTOUCHED;
        // Each row has one thing wrong: a null output, a handle of another kind, a zero handle, or
        // an address near the right one. The layer plus 16 is still 16-byte aligned and within the
        // 64 bytes checked above, so only an exact comparison turns it down.
        const struct {
            const char *symbol;
            uint64_t out, parent;
        } cases[] = {
            {OPEN_DISPLAY, 0, 0},
            {CREATE_LAYER, 0, h.display},
            {CREATE_LAYER, guest_addr(&out), h.layer},
            {CREATE_LAYER, guest_addr(&out), 0},
            {NATIVE_WINDOW, 0, h.layer},
            {NATIVE_WINDOW, guest_addr(&out), h.display},
            {NATIVE_WINDOW, guest_addr(&out), h.layer + 16},
        };
        for (const auto &c : cases)
            EXPECT_EQ(call(c.symbol, c.out, c.parent).x[0], REFUSED) << c.symbol;
        EXPECT_EQ(out, UNTOUCHED);
        EXPECT_EQ(call(SCALING_MODE, h.layer, 2).x[0], h.layer) << "the open layer: nothing";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvGfx, ScalingModeOnAnotherLayerEndsTheProcess)
{
    ChildResult r = run_in_child([] {
        ViHandles h = vi_open();
        // The display is a genuine handle of the wrong kind, so this shows that the layer itself
        // is compared and not just whether the handle is known.
        call(SCALING_MODE, h.display, 0);
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS);
    EXPECT_EQ(r.err, "FATAL: nn::vi::SetLayerScalingMode: not the open layer\n");
}

// These are static rather than local to the child's lambda because the parent also needs the
// address of refused_event, to look for it in the child's log.
static uint64_t refused_event[4], bound_event[4];

TEST(OvGfxThreads, TheVsyncEventIsBoundForTheOpenDisplayOnly)
{
    ChildResult r = run_in_child([] {
        ViHandles h = vi_open();
        EXPECT_EQ(call(VSYNC_EVENT, 0, h.display).x[0], REFUSED);
        EXPECT_EQ(call(VSYNC_EVENT, guest_addr(refused_event), h.layer).x[0], REFUSED);
        // Asking the kernel proves that the refused request did not bind the event: the wait
        // returns 0 and logs that the event is not bound.
        EXPECT_EQ(kern_wait_system_event(guest_addr(refused_event), 0), 0);
        EXPECT_EQ(call(VSYNC_EVENT, guest_addr(bound_event), h.display).x[0], 0u);
        EXPECT_EQ(kern_wait_system_event(guest_addr(bound_event), 0), 0) << "bound unsignalled";
        kern_signal_system_event(guest_addr(bound_event));
        EXPECT_EQ(kern_wait_system_event(guest_addr(bound_event), 0), 1);
        // The wait that returned 1 also cleared the signal, so one signal satisfies one wait and
        // the next returns 0 again.
        EXPECT_EQ(kern_wait_system_event(guest_addr(bound_event), 0), 0)
            << "cleared by the wait that saw it";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string refused = hex(guest_addr(refused_event));
    EXPECT_NE(r.err.find("[host] kern: wait on system event " + refused + ", which is not bound\n"),
              std::string::npos)
        << r.err;
    // The address may appear once, in the kernel's line about the wait. A second mention would
    // mean that the refused vsync request had touched or logged the event.
    EXPECT_EQ(count_of(r.err, refused), 1u) << "only the kernel saw the refused event: " << r.err;
}

TEST(OvGfx, BootstrapLoaderAnswersFromTheProcedureTable)
{
    ChildResult r = run_in_child([] {
        static const char gpa[] = "nvnDeviceGetProcAddress";
        EXPECT_EQ(call(BOOTSTRAP, guest_addr(gpa)).x[0], nvn_proc_address(gpa));
        // Without this check the comparison above would also pass if both sides were 0.
        EXPECT_NE(call(BOOTSTRAP, guest_addr(gpa)).x[0], 0u);
        EXPECT_EQ(call(BOOTSTRAP, 0).x[0], 0u);
        // The repeated null lookup again gives 0, but the expected output holds the message once,
        // so the second one must be silent.
        EXPECT_EQ(call(BOOTSTRAP, 0).x[0], 0u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "[host] nvn: no such proc \"(null)\", returning NULL\n")
        << "no boot milestone without the boot flag";
}

TEST(OvGfx, TheBootMilestoneIsNotedOnceWithTheBootFlag)
{
    ChildResult r = run_in_child([] {
        // The flag is set inside the child, so it does not reach the other cases.
        rt_config_edit()->boot = 1;
        static const char queue[] = "nvnQueueSubmitCommands";
        static const char gpa[] = "nvnDeviceGetProcAddress";
        EXPECT_NE(call(BOOTSTRAP, guest_addr(queue)).x[0], 0u);
        // The second lookup succeeds too but adds no line: the milestone names the first procedure
        // asked for, here nvnQueueSubmitCommands.
        EXPECT_NE(call(BOOTSTRAP, guest_addr(gpa)).x[0], 0u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "[host] boot: nvn reached (nvnQueueSubmitCommands)\n");
}
