// The graphics start-up overrides: the game hands allocator callbacks and its graphics work
// memory to the console's graphics layer, opens the default display, creates a layer and a native
// window through the video interface, asks for the display's vsync event, and obtains the NVN
// entries through nvnBootstrapLoader. The overrides record what the game passes, hand out
// placeholder handles that the game only ever passes back, and answer from the NVN procedure
// table, which this unit builds before main.
#include "runtime/ov_gfx.h"

#include "core/kern.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"

// The console's result code for a video-interface request it refuses.
enum : uint64_t { VI_REFUSED = 0xF601 };

enum { VI_HANDLE_SIZE = 64, VI_HANDLE_ALIGN = 16 };

static OvNvState nv;

// Blocks of guest-reachable kernel memory, allocated once; their addresses are the handles.
static void *display, *layer, *window;
static uint8_t vi_ready;

// Writers take it exclusively, the readiness checks shared. The handles never change once
// allocated, so comparing with them needs no lock.
static PlatMutex lock;

// 1 until the first nvnBootstrapLoader call of a boot run notes the boot milestone.
static int first = 1;

__attribute__((constructor)) static void ov_nvn_procs_register(void)
{
    nvn_procs_register();
}

const OvNvState *ov_nv_state(void)
{
    return &nv;
}

static uint64_t guest_address(const void *handle)
{
    return (uint64_t)(uintptr_t)handle;
}

static int vi_is_ready(void)
{
    plat_mutex_lock_shared(&lock);
    int ready = vi_ready;
    plat_mutex_unlock_shared(&lock);
    return ready;
}

static void allocator_record(OvNvAllocator *to, const Cpu *cpu)
{
    plat_mutex_lock(&lock);
    *to = OvNvAllocator{cpu->x[0], cpu->x[1], cpu->x[2], cpu->x[3]};
    plat_mutex_unlock(&lock);
}

static void ov_graphics_allocator(Cpu *cpu)
{
    allocator_record(&nv.graphics, cpu);
}

static void ov_devtools_allocator(Cpu *cpu)
{
    allocator_record(&nv.devtools, cpu);
}

static void ov_initialize_graphics(Cpu *cpu)
{
    uint64_t memory = cpu->x[0], size = cpu->x[1];
    if (!memory || !size)
        rt_fatal("nv::InitializeGraphics: no graphics work memory (%#llx, %#llx)",
                 (unsigned long long)memory, (unsigned long long)size);
    plat_mutex_lock(&lock);
    nv.memory = memory;
    nv.memory_size = size;
    nv.initialized = 1;
    plat_mutex_unlock(&lock);
    rt_log("nv: graphics work memory %#llx+%#llx recorded", (unsigned long long)memory,
           (unsigned long long)size);
}

static void ov_vi_initialize(Cpu *)
{
    plat_mutex_lock(&lock);
    if (!display) {
        display = mem_kernel_alloc(VI_HANDLE_SIZE, VI_HANDLE_ALIGN);
        layer = mem_kernel_alloc(VI_HANDLE_SIZE, VI_HANDLE_ALIGN);
        window = mem_kernel_alloc(VI_HANDLE_SIZE, VI_HANDLE_ALIGN);
    }
    vi_ready = 1;
    plat_mutex_unlock(&lock);
}

// Hands out *handle through the out-pointer in x0 when the video interface is ready and, unless
// parent is NULL, x1 is the handle *parent that the game was given. The handles are read only
// once the readiness check has seen them allocated.
static void vi_hand_out(Cpu *cpu, void *const *handle, void *const *parent)
{
    uint64_t *out = (uint64_t *)(uintptr_t)cpu->x[0];
    if (!out || !vi_is_ready() || (parent && cpu->x[1] != guest_address(*parent))) {
        cpu->x[0] = VI_REFUSED;
        return;
    }
    *out = guest_address(*handle);
    cpu->x[0] = 0;
}

static void ov_open_display(Cpu *cpu)
{
    vi_hand_out(cpu, &display, NULL);
}

static void ov_create_layer(Cpu *cpu)
{
    vi_hand_out(cpu, &layer, &display);
}

static void ov_native_window(Cpu *cpu)
{
    vi_hand_out(cpu, &window, &layer);
}

// The scaling mode is the console's concern; the picture is fitted by presentation.
static void ov_layer_scaling(Cpu *cpu)
{
    if (vi_is_ready() && cpu->x[0] != guest_address(layer))
        rt_fatal("nn::vi::SetLayerScalingMode: not the open layer");
}

static void ov_vsync_event(Cpu *cpu)
{
    uint64_t event = cpu->x[0];
    if (!event || !vi_is_ready() || cpu->x[1] != guest_address(display)) {
        cpu->x[0] = VI_REFUSED;
        return;
    }
    kern_bind_system_event(cpu, event, KERN_EVENT_AUTO_CLEAR);
    gfx_vsync_bind(event);
    cpu->x[0] = 0;
}

static void ov_nvn_bootstrap(Cpu *cpu)
{
    const char *name = cpu->x[0] ? (const char *)(uintptr_t)cpu->x[0] : "(null)";
    if (rt_config()->boot && __atomic_exchange_n(&first, 0, __ATOMIC_ACQ_REL) == 1)
        rt_boot_event("nvn", cpu, name);
    cpu->x[0] = nvn_proc_address(name);
}

RT_OVERRIDE(ov_rec_graphics_allocator,
            "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
            ov_graphics_allocator, 0);
RT_OVERRIDE(ov_rec_initialize_graphics, "_ZN2nv18InitializeGraphicsEPvm", ov_initialize_graphics,
            0);
RT_OVERRIDE(ov_rec_devtools_allocator,
            "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
            ov_devtools_allocator, 0);
RT_OVERRIDE(ov_rec_vi_initialize, "_ZN2nn2vi10InitializeEv", ov_vi_initialize, 0);
RT_OVERRIDE(ov_rec_open_display, "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", ov_open_display,
            0);
RT_OVERRIDE(ov_rec_create_layer, "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE",
            ov_create_layer, 0);
RT_OVERRIDE(ov_rec_native_window, "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", ov_native_window,
            0);
RT_OVERRIDE(ov_rec_layer_scaling, "_ZN2nn2vi19SetLayerScalingModeEPNS0_5LayerENS0_11ScalingModeE",
            ov_layer_scaling, 0);
RT_OVERRIDE(ov_rec_vsync_event,
            "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE",
            ov_vsync_event, 0);
RT_OVERRIDE(ov_rec_nvn_bootstrap, "nvnBootstrapLoader", ov_nvn_bootstrap, 0);
