// The deferred command recorder. While a part is live, every wrapper call for its command buffer
// is copied, with everything it points to, into a packet of a 16 MiB ring, and the "vk recorder"
// thread makes the Vulkan calls in the same order, so that the replay goes on while the driver
// records. One producer (the thread that opened the part) and one consumer (the recorder
// thread): the producer publishes packets with a release store of head, the consumer gives room
// back with release stores of tail.
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/plat_event.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk.h"
#include "runtime/vk_rec.h"

// Turns Vulkan command calls into packets and back again. rec_begin opens a part for one command
// buffer; the wrappers then test recording and either call Vulkan at once or reserve a packet with
// put, fill its argument record, pack the arrays behind it and publish. recorder_main picks up the
// published range and exec_packet makes each call from its record. rec_end and rec_end_cb drain
// the ring before they close the part, so the recorder does not meet packets of two command
// buffers in one batch. Positions count words from the start and are masked only where the ring is
// indexed.
enum : uint64_t {
    RING_WORDS = 1ull << 21, // 16 MiB
    // Works as an index mask because RING_WORDS is a power of two: position 2,097,157 lies at slot
    // 5.
    RING_MASK = RING_WORDS - 1,
    // The largest packet is 524,288 words, a quarter of the ring. Even with a pad in front of it,
    // it needs less than half, so wait_room gets its room once the recorder has caught up.
    PACKET_LIMIT = 4ull << 20, // payload bytes + 7 must stay below it
    TAIL_EVERY = 64,           // packets between two returns of room
    // rec_drain tests tail this many times with a pause in between before it starts to yield the
    // processor.
    DRAIN_PAUSES = 20000,
    // The longest single sleep of the recorder, 2 ms. It also bounds the delay when publish misses
    // a recorder that is just falling asleep.
    SLEEP_NS = 2000000,
};

// The kind stands in the low 16 bits of a packet's header. A new kind needs a case in exec_packet,
// which has no default and would drop the call silently, and R_LAST must stay on the last entry,
// since exec_batch treats anything above it as unknown.
enum RecKind {
    // Fills the words up to the end of the ring when the next packet would not fit there;
    // exec_batch steps over it without a call.
    R_PAD = 0,
    R_BeginQuery,
    R_BeginRendering,
    R_BindDescriptorSets,
    R_BindIndexBuffer,
    R_BindPipeline,
    R_BindVertexBuffers2,
    R_BlitImage,
    R_ClearAttachments,
    R_ClearColorImage,
    R_ClearDepthStencilImage,
    R_CopyBuffer,
    R_CopyBufferToImage,
    R_CopyImage,
    R_CopyImageToBuffer,
    R_CopyQueryPoolResults,
    R_Dispatch,
    R_DispatchIndirect,
    R_Draw,
    R_DrawIndexed,
    R_DrawIndexedIndirect,
    R_EndQuery,
    R_EndRendering,
    R_FillBuffer,
    R_PipelineBarrier2,
    R_PushConstants,
    R_ResetQueryPool,
    R_ResolveImage,
    R_SetBlendConstants,
    R_SetCullMode,
    R_SetDepthBias,
    R_SetDepthBiasEnable,
    R_SetDepthCompareOp,
    R_SetDepthTestEnable,
    R_SetDepthWriteEnable,
    R_SetFrontFace,
    R_SetPrimitiveRestartEnable,
    R_SetPrimitiveTopology,
    R_SetRasterizerDiscardEnable,
    R_SetScissorWithCount,
    R_SetStencilCompareMask,
    R_SetStencilOp,
    R_SetStencilReference,
    R_SetStencilTestEnable,
    R_SetStencilWriteMask,
    R_SetViewportWithCount,
    R_WriteTimestamp,
    R_WriteTimestamp2,
    // From here to R_XfbMark the packet carries the function pointer to call, because the wrappers
    // of these kinds are handed the function as an argument.
    R_PushTpl,
    R_UpdateTpl,
    R_Push,
    R_VertexInput,
    R_Bool,
    R_PolygonMode,
    R_BlendEnable,
    R_BlendEquation,
    R_WriteMask,
    R_XfbBind,
    R_XfbMark,
    // Written by rec_end_cb alone, as the last packet of a part: it makes the recorder end the
    // command buffer itself.
    R_EndCb,
    R_LAST = R_EndCb,
};

// --- argument records ---

typedef struct A_Img {
    VkImage src;
    uint32_t src_layout;
    VkImage dst;
    uint32_t dst_layout;
    uint32_t n;
    const void *regions;
    uint32_t filter;
} A_Img;

typedef struct A_Xfer {
    uint64_t src, dst; // a buffer or an image each
    // The layout of whichever side is an image; a copy from buffer to buffer stores 0 here and
    // exec_packet does not read it.
    uint32_t layout;
    uint32_t n;
    const void *regions;
} A_Xfer;

typedef struct A_ClearImage {
    VkImage image;
    uint32_t layout;
    // The packet's kind chooses the member: R_ClearColorImage reads c, R_ClearDepthStencilImage
    // reads ds.
    union {
        VkClearColorValue c;
        VkClearDepthStencilValue ds;
    } value;
    uint32_t n;
    const VkImageSubresourceRange *ranges;
} A_ClearImage;

// Shared by the three setters of blend state per colour attachment. Their function types differ,
// so fn is kept under a neutral type and exec_packet casts it back according to the kind before
// the call.
typedef struct A_Targets {
    void (*fn)(void);
    uint32_t first, n;
    const void *values;
} A_Targets;

typedef struct A_BeginQuery {
    VkQueryPool pool;
    uint32_t query, flags;
} A_BeginQuery;

typedef struct A_BeginRendering {
    // A copy of the caller's structure whose attachment pointers are redirected to copies in the
    // same packet, so that nothing in it refers to the caller's memory.
    VkRenderingInfo info;
} A_BeginRendering;

typedef struct A_BindDescriptorSets {
    uint32_t bind_point;
    VkPipelineLayout layout;
    uint32_t first, count, n_offsets;
    const VkDescriptorSet *sets;
    const uint32_t *offsets;
} A_BindDescriptorSets;

typedef struct A_BindIndexBuffer {
    VkBuffer buffer;
    uint64_t offset;
    uint32_t type;
} A_BindIndexBuffer;

typedef struct A_BindPipeline {
    uint32_t bind_point;
    VkPipeline pipeline;
} A_BindPipeline;

// Each of the four arrays may be absent. pack then leaves a null pointer, and the driver sees the
// same null that the caller passed.
typedef struct A_BindVertexBuffers2 {
    uint32_t first, count;
    const VkBuffer *buffers;
    const VkDeviceSize *offsets, *sizes, *strides;
} A_BindVertexBuffers2;

typedef struct A_ClearAttachments {
    uint32_t n_attachments, n_rects;
    const VkClearAttachment *attachments;
    const VkClearRect *rects;
} A_ClearAttachments;

typedef struct A_CopyQueryPoolResults {
    VkQueryPool pool;
    uint32_t first, count;
    VkBuffer dst;
    uint64_t offset, stride;
    uint32_t flags;
} A_CopyQueryPoolResults;

typedef struct A_Dispatch {
    uint32_t x, y, z;
} A_Dispatch;

typedef struct A_DispatchIndirect {
    VkBuffer buffer;
    uint64_t offset;
} A_DispatchIndirect;

typedef struct A_Draw {
    uint32_t vertices, instances, first_vertex, first_instance;
} A_Draw;

typedef struct A_DrawIndexed {
    uint32_t indices, instances, first_index;
    int32_t vertex_offset;
    uint32_t first_instance;
} A_DrawIndexed;

typedef struct A_DrawIndexedIndirect {
    VkBuffer buffer;
    uint64_t offset;
    uint32_t draws, stride;
} A_DrawIndexedIndirect;

typedef struct A_EndQuery {
    VkQueryPool pool;
    uint32_t query;
} A_EndQuery;

// The call has no arguments beyond the command buffer. The field only gives the record a size; it
// is neither written nor read.
typedef struct A_EndRendering {
    uint64_t unused;
} A_EndRendering;

typedef struct A_FillBuffer {
    VkBuffer buffer;
    uint64_t offset, size;
    uint32_t value;
} A_FillBuffer;

typedef struct A_PipelineBarrier2 {
    VkDependencyInfo info;
} A_PipelineBarrier2;

typedef struct A_PushConstants {
    VkPipelineLayout layout;
    uint32_t stages, offset, size;
    const void *values;
} A_PushConstants;

typedef struct A_ResetQueryPool {
    VkQueryPool pool;
    uint32_t first, count;
} A_ResetQueryPool;

typedef struct A_SetBlendConstants {
    float c[4];
} A_SetBlendConstants;

typedef struct A_SetDepthBias {
    float constant, clamp, slope;
} A_SetDepthBias;

typedef struct A_Value {
    uint32_t value;
} A_Value; // the one-value setters

typedef struct A_FaceValue {
    uint32_t faces, value;
} A_FaceValue; // the stencil masks and reference

typedef struct A_SetStencilOp {
    uint32_t faces, fail, pass, depth_fail, compare;
} A_SetStencilOp;

typedef struct A_Rects {
    uint32_t n;
    const void *items;
} A_Rects; // scissors and viewports

typedef struct A_WriteTimestamp {
    uint32_t stage;
    VkQueryPool pool;
    uint32_t query;
} A_WriteTimestamp;

typedef struct A_WriteTimestamp2 {
    uint64_t stage;
    VkQueryPool pool;
    uint32_t query;
} A_WriteTimestamp2;

// The layout of data is known only to the template, so the bytes are copied as they are and the
// caller must say how many there are.
typedef struct A_PushTpl {
    PFN_vkCmdPushDescriptorSetWithTemplateKHR fn;
    VkDescriptorUpdateTemplate tpl;
    VkPipelineLayout layout;
    uint32_t set;
    const void *data;
} A_PushTpl;

// The one record whose call takes no command buffer. It goes through the ring so that the
// descriptor set is written in its place among the recorded commands, not ahead of them.
typedef struct A_UpdateTpl {
    PFN_vkUpdateDescriptorSetWithTemplate fn;
    VkDevice dev;
    VkDescriptorSet set;
    VkDescriptorUpdateTemplate tpl;
    const void *data;
} A_UpdateTpl;

typedef struct A_Push {
    PFN_vkCmdPushDescriptorSetKHR fn;
    uint32_t bind_point;
    VkPipelineLayout layout;
    uint32_t set, n;
    // Points to the copied writes in this packet; their own array pointers lead to further copies
    // behind them.
    const VkWriteDescriptorSet *writes;
} A_Push;

typedef struct A_VertexInput {
    PFN_vkCmdSetVertexInputEXT fn;
    uint32_t n_bindings, n_attributes;
    const VkVertexInputBindingDescription2EXT *bindings;
    const VkVertexInputAttributeDescription2EXT *attributes;
} A_VertexInput;

// One record for every on/off setter that has the RecBoolFn signature; the stored function makes a
// kind for each of them unnecessary.
typedef struct A_Bool {
    RecBoolFn fn;
    uint32_t value;
} A_Bool;

typedef struct A_PolygonMode {
    PFN_vkCmdSetPolygonModeEXT fn;
    uint32_t mode;
} A_PolygonMode;

typedef struct A_XfbBind {
    PFN_vkCmdBindTransformFeedbackBuffersEXT fn;
    VkBuffer buffer;
    uint64_t offset, size;
} A_XfbBind;

// The functions that begin and end transform feedback take the same parameters, so this record can
// carry either one.
typedef struct A_XfbMark {
    PFN_vkCmdBeginTransformFeedbackEXT fn;
} A_XfbMark;

// Holds the arguments of vk_crumb for the last packet. A crumb of 0 means that only
// vkEndCommandBuffer is called.
typedef struct A_EndCb {
    int32_t crumb;
    // Fills the four bytes that would otherwise be a gap before the 8-byte value; exec_packet does
    // not read it.
    uint32_t zero;
    uint64_t value;
} A_EndCb;

// --- state ---

// The ring's counters, each on a cache line of its own so that producer and consumer never
// share one.
static struct {
    alignas(64) uint64_t head; // published up to here (producer writes, recorder reads)
    alignas(64) uint64_t tail; // executed up to here (recorder writes)
    alignas(64) uint32_t sleeping;
    // Runs ahead of head while a packet is being filled: put moves it on, and the publish
    // functions then copy it to head. Only the producer touches this cache line, so it needs no
    // atomics.
    alignas(64) uint64_t put_h; // the producer's write position
    // May lag behind the real tail, which only makes the ring look fuller than it is; room_for
    // reads tail again before it reports that there is no room.
    uint64_t tail_seen;         // tail as the producer last read it (it only grows)
} Q;

// Words rather than bytes, so that each header and each payload starts on an 8-byte boundary.
alignas(64) static uint64_t ring[RING_WORDS];

// The command buffer of the live part. It may change only while the ring is empty, because packets
// do not name their buffer and exec_batch takes it from here.
static VkCommandBuffer rec_cb;
static int rec_live;
// Follows rec_live, but for the recorder's use: it chooses between the two spin counts.
static uint32_t part_open;
static PlatThread *rec_thread;
// The priority of the thread that made the first rec_begin; the recorder takes it over when it
// starts.
static int rec_prio;
static PlatEvent wake_ev;
// How many times the recorder looks for new packets before it sleeps: the first count while a part
// is open, the second between parts.
static int spin_open = 4096, spin_idle = 4096;
// Both are -1 until the setting has been read. A rec_mode of 0 means no recorder and 2 means only
// the parts for which rt_ab() is true; other values record each part. An end_mode of 1 lets the
// recorder end the command buffer.
static int rec_mode = -1, end_mode = -1;

// Counted by the producer's functions only, so the fields are plain; the recorder must not write
// them.
static RecStats RS;

// --- the producer's side ---

static uint64_t round8(uint64_t bytes)
{
    // Rounds up to a multiple of 8: 0 stays 0, 12 becomes 16 and 16 stays 16.
    return (bytes + 7) & ~7ull;
}

// Plain loads and stores of the part's flags and command buffer: calls for other command buffers
// may come from any thread while the producer changes them.
static int recording(VkCommandBuffer cb)
{
    // A call for another buffer fails the second test while a part is live, so it goes straight to
    // Vulkan on whichever thread made it.
    return __atomic_load_n(&rec_live, __ATOMIC_RELAXED) == 1 &&
           cb == __atomic_load_n(&rec_cb, __ATOMIC_RELAXED);
}

// The event is set only when the recorder has announced that it sleeps, so a run of packets to a
// busy recorder costs no event calls.
static void wake_recorder(void)
{
    if (__atomic_load_n(&Q.sleeping, __ATOMIC_ACQUIRE))
        plat_event_set(&wake_ev);
}

// Everything written so far becomes visible, and a recorder about to sleep is seen: the store of
// head and the load of sleeping are both sequentially consistent, the pair to the recorder's
// exchange of sleeping and load of head.
static void publish_fenced(void)
{
    __atomic_store_n(&Q.head, Q.put_h, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&Q.sleeping, __ATOMIC_SEQ_CST))
        plat_event_set(&wake_ev);
}

// The cheap form, used after each packet. Without sequential consistency the load of sleeping may
// overtake the store of head, so a wake-up can be missed. The next publish or the end of the
// recorder's timed sleep makes up for it, and the code that waits for the recorder uses
// publish_fenced instead.
static void publish(void)
{
    __atomic_store_n(&Q.head, Q.put_h, __ATOMIC_RELEASE);
    wake_recorder();
}

// Reads tail only when the room known from its last read is too small: the recorder stores tail
// after every batch, and a read per packet would move its cache line across for each one.
static int room_for(uint64_t words)
{
    // The left side is the number of words in use once the packet is in. With put_h at 2,097,160,
    // tail_seen at 10 and 3 words wanted it is 2,097,153, one more than the ring holds, so tail is
    // read again.
    if (Q.put_h + words - Q.tail_seen <= RING_WORDS)
        return 1;
    // Pairs with the recorder's release store of tail: when the new value is seen, the recorder
    // has finished reading the packets before it, and their words may be overwritten.
    Q.tail_seen = __atomic_load_n(&Q.tail, __ATOMIC_ACQUIRE);
    return Q.put_h + words - Q.tail_seen <= RING_WORDS;
}

// Spins until the ring has room for words beyond the write position.
static void wait_room(uint64_t words)
{
    if (room_for(words))
        return;
    RS.full_waits++;
    // put may just have written a pad that is not published yet. The fenced form hands it over and
    // also makes sure that a sleeping recorder is woken, since this thread now depends on its
    // progress. The packet being reserved is not included, because put_h does not cover it yet.
    publish_fenced();
    while (!room_for(words))
        _mm_pause();
}

// Reserves a packet of kind with bytes of payload and returns its payload.
static uint8_t *put(int kind, uint64_t bytes)
{
    // The sum includes the rounding of the last word. A packet that breaks the limit is a fatal
    // error, not a reason to fall back to a direct call.
    if (bytes + 7 >= PACKET_LIMIT)
        rt_fatal("vk_rec: a packet of %llu bytes", (unsigned long long)bytes);
    // One word for the header and the payload rounded up to whole words: the 16 bytes of A_Draw
    // give 1 + 23 / 8 = 3 words, the 4 bytes of A_Value give 1 + 11 / 8 = 2.
    uint64_t words = 1 + (bytes + 7) / 8;
    uint64_t slot = Q.put_h & RING_MASK;
    // A packet must lie in one piece, because its payload is read through ordinary pointers. With
    // 2 words left before the end and 3 wanted, a pad of 2 words is written and the packet starts
    // at slot 0. A packet that ends exactly at the end needs no pad.
    if (slot + words > RING_WORDS) {
        uint64_t pad = RING_WORDS - slot;
        wait_room(pad);
        // Only the pad's header is written; its other words keep their old contents, which the
        // recorder skips unread.
        ring[slot] = (uint64_t)R_PAD | pad << 32;
        Q.put_h += pad;
        slot = 0;
    }
    // A second wait, because the room found for the pad says nothing about the room at the start
    // of the ring, where the packet will go.
    wait_room(words);
    // Header and put_h are set before the payload is filled. That is sound only because the
    // recorder stops at head, so the caller must fill the payload completely before it publishes
    // and must not reserve another packet in between.
    ring[slot] = (uint64_t)kind | words << 32;
    Q.put_h += words;
    // Pads are left out of both counts, whereas put_h moves over them.
    RS.packets++;
    RS.words += words;
    return (uint8_t *)&ring[slot + 1];
}

// Writes the arrays behind an argument record, each on an 8-byte boundary.
typedef struct Packer {
    // The next free byte behind the record. It is not checked against the packet's end, so
    // array_bytes must cover everything that is packed afterwards.
    uint8_t *at;
} Packer;

// array_bytes need not be a multiple of 8 when the last array is not.
template <typename A>
static A *record(int kind, uint64_t array_bytes, Packer *pk)
{
    // The first array starts at the rounded end of the record. The record itself still holds
    // whatever the ring last had there, so the caller has to set each field that exec_packet
    // reads.
    uint8_t *p = put(kind, round8(sizeof(A)) + array_bytes);
    pk->at = p + round8(sizeof(A));
    return (A *)p;
}

// For records without arrays. As above, the fields are not cleared, so they have to be assigned
// before publish.
template <typename A>
static A *record(int kind)
{
    return (A *)put(kind, sizeof(A));
}

// The copy of n items (null for none or an absent array).
template <typename T>
static T *pack(Packer *pk, const T *items, uint64_t n)
{
    // An absent array takes no room, and its null goes into the record. The room reserved for it
    // stays unused, which is harmless, as the header holds the size of the whole packet.
    if (!items || !n)
        return NULL;
    memcpy(pk->at, items, n * sizeof(T));
    T *copy = (T *)pk->at;
    // Advances by the same rounded size that room counted, so the sum of the room calls is what
    // the pack calls use at most.
    pk->at += round8(n * sizeof(T));
    return copy;
}

// For data whose type is not known here. The copy is made byte by byte but still starts on an
// 8-byte boundary.
static const void *pack_bytes(Packer *pk, const void *data, uint64_t bytes)
{
    return pack(pk, (const uint8_t *)data, bytes);
}

// The bytes that pack will take for n items: three 4-byte offsets count as 16, not 12.
template <typename T>
static uint64_t room(uint64_t n)
{
    return round8(n * sizeof(T));
}

// A call the ring cannot carry: made directly once everything before it has been made.
static void fall_back(void)
{
    // The part stays live after this. Because the ring is empty, the caller may use the command
    // buffer directly, and the wrappers that follow go on writing packets behind that call in the
    // right order.
    rec_drain();
    RS.fallbacks++;
}

// --- part control ---

static void recorder_main(void *);

// A missing or empty setting keeps the default. Text without a leading number reads as 0, which
// makes the recorder sleep without spinning first.
static void read_spin(const char *key, int *out)
{
    const char *v = cfg_get(key);
    if (v && *v)
        *out = (int)strtol(v, NULL, 10);
}

static void recorder_start(void)
{
    // Read separately from the knob only to learn whether the user set it, so that the AMD message
    // appears for the default and not for a deliberate choice.
    const char *key = cfg_get("ZYQ_VK_RECORDER");
    int mode = rt_knob("VK_RECORDER", vk_caps.amd ? "0" : "1");
    if (mode == 0) {
        if (vk_caps.amd && !key)
            rt_log("vk_rec: no recorder thread on AMD GPUs (ZYQ_VK_RECORDER=1 turns it on)");
        rec_mode = 0;
        return;
    }
    read_spin("ZYQ_REC_SPIN", &spin_open);
    read_spin("ZYQ_REC_SPIN_IDLE", &spin_idle);
    // The event, the priority and the spin counts have to be ready before the thread is created,
    // because recorder_main uses them from its start.
    plat_event_init(&wake_ev, 0, 0);
    rec_prio = plat_thread_priority_get();
    rec_thread = plat_thread_new(recorder_main, NULL, "vk recorder");
    // Without a thread nobody would empty the ring, so the mode goes to 0 and each later part is
    // left to direct calls.
    if (!rec_thread) {
        rt_log("vk_rec: no recorder thread: the replay makes its Vulkan calls itself");
        rec_mode = 0;
        return;
    }
    rec_mode = mode;
    rt_log("vk_rec: the replay's Vulkan commands are made by a recorder thread%s",
           mode == 2 ? " in the B blocks (ZYQ_AB)" : "");
}

// Call it only once the ring is drained. With rec_live at 0 the wrappers go straight to Vulkan,
// and packets still waiting would then be made at the same time as, or after, those direct calls.
static void part_close(void)
{
    __atomic_store_n(&rec_live, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&part_open, 0, __ATOMIC_RELAXED);
}

void rec_begin(VkCommandBuffer cb)
{
    // The settings are read and the thread is started by the first part, not at program start.
    if (rec_mode < 0)
        recorder_start();
    // A part left open would have its packets made on the new buffer.
    if (rec_live)
        rec_end();
    RS.parts++;
    // rec_live stays 0 for such a part, so the wrappers make its calls directly; it counts in
    // parts but not in parts_on.
    if (rec_mode == 0 || (rec_mode == 2 && !rt_ab()))
        return;
    RS.parts_on++;
    // Relaxed is enough for the recorder: it loads rec_cb only after it has seen, by an acquire
    // load of head, a packet that was published after this store.
    __atomic_store_n(&rec_cb, cb, __ATOMIC_RELAXED);
    __atomic_store_n(&rec_live, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&part_open, 1, __ATOMIC_RELAXED);
}

// Returns when the recorder has made the calls of all packets written so far. It leaves the part
// open, and only the producer may call it, since it compares with put_h.
void rec_drain(void)
{
    // The recorder stores tail after the calls it covers, so equality means that the calls are
    // done, not merely that the packets were read. Nothing is counted or timed in this case.
    if (!rec_thread || __atomic_load_n(&Q.tail, __ATOMIC_ACQUIRE) == Q.put_h)
        return;
    uint64_t t0 = plat_now_ns();
    // The fenced form, because a missed wake-up here would cost the whole sleep time while this
    // thread stands still.
    publish_fenced();
    // The wait is expected to be short, so it begins with pauses and gives up the processor only
    // after DRAIN_PAUSES tests.
    for (uint32_t tests = 0; __atomic_load_n(&Q.tail, __ATOMIC_ACQUIRE) != Q.put_h; tests++) {
        if (tests < DRAIN_PAUSES)
            _mm_pause();
        else
            plat_yield();
    }
    RS.drains++;
    RS.drain_ns += plat_now_ns() - t0;
}

// Does nothing without a live part, so it may be called more than once. It does not end the Vulkan
// command buffer; only the recording into the ring stops.
void rec_end(void)
{
    if (!rec_live)
        return;
    rec_drain();
    part_close();
}

// Ends the part and writes the crumb, if there is one. A return of 1 means that vkEndCommandBuffer
// has already been called by the recorder; 0 leaves that call to the caller.
int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n)
{
    // Read once, at the first call; any value other than 0 lets the recorder end the buffer.
    if (end_mode < 0) {
        int v = rt_knob("REC_END", "1");
        end_mode = v != 0;
        rt_log("vk_rec: a part the recorder records is ended by %s (ZYQ_REC_END=%d)",
               end_mode ? "the recorder" : "the submitting thread", v);
    }
    if (recording(cb)) {
        if (end_mode) {
            A_EndCb *a = record<A_EndCb>(R_EndCb);
            *a = {crumb, 0, n};
            publish();
            // The buffer's end must have been reached before this returns 1, because the caller
            // may go on to use the finished command buffer.
            rec_drain();
            part_close();
            return 1;
        }
        // The recorder has to be done with the buffer before this thread writes the crumb into it
        // and the caller ends it, as a command buffer must not be used by two threads at once.
        rec_end();
    } else if (rec_live) {
        // The part still open belongs to another command buffer; it is drained and closed here
        // too.
        rec_end();
    }
    if (crumb)
        vk_crumb(cb, crumb, n);
    return 0;
}

// Prints and resets the counters, but only with the performance trace on; otherwise they go on
// adding up. It reads plain fields, so it belongs on the producer's thread.
void rec_stats_log(void)
{
    if (!RS.parts || !(rt_trace & RT_TRACE_PERF))
        return;
    // Words are turned into MiB by 8 / 2^20: 131,072 words print as 1.0.
    rt_log("vk_rec: %llu of %llu parts recorded by the recorder: %llu packets (%.1f MiB), %llu "
           "drains (%llu for a call without a packet) waited %.2f ms in all, ring full %llu times",
           (unsigned long long)RS.parts_on, (unsigned long long)RS.parts,
           (unsigned long long)RS.packets, RS.words * 8.0 / (1 << 20),
           (unsigned long long)RS.drains, (unsigned long long)RS.fallbacks, RS.drain_ns / 1e6,
           (unsigned long long)RS.full_waits);
    RS = {};
}

// A copy without a reset. put is the ring position, which rec_stats_log does not set back and
// which includes the pads, so it keeps growing where the other fields start again.
void rec_stats_read(RecStats *out)
{
    *out = RS;
    out->put = Q.put_h;
}

// --- the recorder thread ---

static void exec_packet(VkCommandBuffer cb, int kind, const uint8_t *p)
{
    // Each case must read the same record type that the wrapper of its kind wrote; nothing else
    // ties the two together. The pointers in a record lead into the same packet, which stays
    // intact during the call because tail has not passed it yet.
    switch (kind) {
    case R_BeginQuery: {
        const A_BeginQuery *a = (const A_BeginQuery *)p;
        vkCmdBeginQuery(cb, a->pool, a->query, a->flags);
        break;
    }
    // The structure goes to the driver as it stands in the ring, since its pointers were
    // redirected when the packet was written.
    case R_BeginRendering:
        vkCmdBeginRendering(cb, &((const A_BeginRendering *)p)->info);
        break;
    case R_BindDescriptorSets: {
        const A_BindDescriptorSets *a = (const A_BindDescriptorSets *)p;
        vkCmdBindDescriptorSets(cb, (VkPipelineBindPoint)a->bind_point, a->layout, a->first,
                                a->count, a->sets, a->n_offsets, a->offsets);
        break;
    }
    case R_BindIndexBuffer: {
        const A_BindIndexBuffer *a = (const A_BindIndexBuffer *)p;
        vkCmdBindIndexBuffer(cb, a->buffer, a->offset, (VkIndexType)a->type);
        break;
    }
    case R_BindPipeline: {
        const A_BindPipeline *a = (const A_BindPipeline *)p;
        vkCmdBindPipeline(cb, (VkPipelineBindPoint)a->bind_point, a->pipeline);
        break;
    }
    case R_BindVertexBuffers2: {
        const A_BindVertexBuffers2 *a = (const A_BindVertexBuffers2 *)p;
        vkCmdBindVertexBuffers2(cb, a->first, a->count, a->buffers, a->offsets, a->sizes,
                                a->strides);
        break;
    }
    case R_BlitImage: {
        const A_Img *a = (const A_Img *)p;
        vkCmdBlitImage(cb, a->src, (VkImageLayout)a->src_layout, a->dst,
                       (VkImageLayout)a->dst_layout, a->n, (const VkImageBlit *)a->regions,
                       (VkFilter)a->filter);
        break;
    }
    case R_ClearAttachments: {
        const A_ClearAttachments *a = (const A_ClearAttachments *)p;
        vkCmdClearAttachments(cb, a->n_attachments, a->attachments, a->n_rects, a->rects);
        break;
    }
    case R_ClearColorImage: {
        const A_ClearImage *a = (const A_ClearImage *)p;
        vkCmdClearColorImage(cb, a->image, (VkImageLayout)a->layout, &a->value.c, a->n, a->ranges);
        break;
    }
    case R_ClearDepthStencilImage: {
        const A_ClearImage *a = (const A_ClearImage *)p;
        vkCmdClearDepthStencilImage(cb, a->image, (VkImageLayout)a->layout, &a->value.ds, a->n,
                                    a->ranges);
        break;
    }
    case R_CopyBuffer: {
        const A_Xfer *a = (const A_Xfer *)p;
        vkCmdCopyBuffer(cb, (VkBuffer)a->src, (VkBuffer)a->dst, a->n,
                        (const VkBufferCopy *)a->regions);
        break;
    }
    case R_CopyBufferToImage: {
        const A_Xfer *a = (const A_Xfer *)p;
        vkCmdCopyBufferToImage(cb, (VkBuffer)a->src, (VkImage)a->dst, (VkImageLayout)a->layout,
                               a->n, (const VkBufferImageCopy *)a->regions);
        break;
    }
    case R_CopyImage: {
        const A_Img *a = (const A_Img *)p;
        vkCmdCopyImage(cb, a->src, (VkImageLayout)a->src_layout, a->dst,
                       (VkImageLayout)a->dst_layout, a->n, (const VkImageCopy *)a->regions);
        break;
    }
    // Shares its record with the opposite copy, but here the image is src, so layout is passed
    // right after it.
    case R_CopyImageToBuffer: {
        const A_Xfer *a = (const A_Xfer *)p;
        vkCmdCopyImageToBuffer(cb, (VkImage)a->src, (VkImageLayout)a->layout, (VkBuffer)a->dst,
                               a->n, (const VkBufferImageCopy *)a->regions);
        break;
    }
    case R_CopyQueryPoolResults: {
        const A_CopyQueryPoolResults *a = (const A_CopyQueryPoolResults *)p;
        vkCmdCopyQueryPoolResults(cb, a->pool, a->first, a->count, a->dst, a->offset, a->stride,
                                  a->flags);
        break;
    }
    case R_Dispatch: {
        const A_Dispatch *a = (const A_Dispatch *)p;
        vkCmdDispatch(cb, a->x, a->y, a->z);
        break;
    }
    case R_DispatchIndirect: {
        const A_DispatchIndirect *a = (const A_DispatchIndirect *)p;
        vkCmdDispatchIndirect(cb, a->buffer, a->offset);
        break;
    }
    case R_Draw: {
        const A_Draw *a = (const A_Draw *)p;
        vkCmdDraw(cb, a->vertices, a->instances, a->first_vertex, a->first_instance);
        break;
    }
    case R_DrawIndexed: {
        const A_DrawIndexed *a = (const A_DrawIndexed *)p;
        vkCmdDrawIndexed(cb, a->indices, a->instances, a->first_index, a->vertex_offset,
                         a->first_instance);
        break;
    }
    case R_DrawIndexedIndirect: {
        const A_DrawIndexedIndirect *a = (const A_DrawIndexedIndirect *)p;
        vkCmdDrawIndexedIndirect(cb, a->buffer, a->offset, a->draws, a->stride);
        break;
    }
    case R_EndQuery: {
        const A_EndQuery *a = (const A_EndQuery *)p;
        vkCmdEndQuery(cb, a->pool, a->query);
        break;
    }
    case R_EndRendering:
        vkCmdEndRendering(cb);
        break;
    case R_FillBuffer: {
        const A_FillBuffer *a = (const A_FillBuffer *)p;
        vkCmdFillBuffer(cb, a->buffer, a->offset, a->size, a->value);
        break;
    }
    case R_PipelineBarrier2:
        vkCmdPipelineBarrier2(cb, &((const A_PipelineBarrier2 *)p)->info);
        break;
    case R_PushConstants: {
        const A_PushConstants *a = (const A_PushConstants *)p;
        vkCmdPushConstants(cb, a->layout, a->stages, a->offset, a->size, a->values);
        break;
    }
    case R_ResetQueryPool: {
        const A_ResetQueryPool *a = (const A_ResetQueryPool *)p;
        vkCmdResetQueryPool(cb, a->pool, a->first, a->count);
        break;
    }
    case R_ResolveImage: {
        const A_Img *a = (const A_Img *)p;
        vkCmdResolveImage(cb, a->src, (VkImageLayout)a->src_layout, a->dst,
                          (VkImageLayout)a->dst_layout, a->n, (const VkImageResolve *)a->regions);
        break;
    }
    case R_SetBlendConstants:
        vkCmdSetBlendConstants(cb, ((const A_SetBlendConstants *)p)->c);
        break;
    case R_SetCullMode:
        vkCmdSetCullMode(cb, ((const A_Value *)p)->value);
        break;
    case R_SetDepthBias: {
        const A_SetDepthBias *a = (const A_SetDepthBias *)p;
        vkCmdSetDepthBias(cb, a->constant, a->clamp, a->slope);
        break;
    }
    case R_SetDepthBiasEnable:
        vkCmdSetDepthBiasEnable(cb, ((const A_Value *)p)->value);
        break;
    case R_SetDepthCompareOp:
        vkCmdSetDepthCompareOp(cb, (VkCompareOp)((const A_Value *)p)->value);
        break;
    case R_SetDepthTestEnable:
        vkCmdSetDepthTestEnable(cb, ((const A_Value *)p)->value);
        break;
    case R_SetDepthWriteEnable:
        vkCmdSetDepthWriteEnable(cb, ((const A_Value *)p)->value);
        break;
    case R_SetFrontFace:
        vkCmdSetFrontFace(cb, (VkFrontFace)((const A_Value *)p)->value);
        break;
    case R_SetPrimitiveRestartEnable:
        vkCmdSetPrimitiveRestartEnable(cb, ((const A_Value *)p)->value);
        break;
    case R_SetPrimitiveTopology:
        vkCmdSetPrimitiveTopology(cb, (VkPrimitiveTopology)((const A_Value *)p)->value);
        break;
    case R_SetRasterizerDiscardEnable:
        vkCmdSetRasterizerDiscardEnable(cb, ((const A_Value *)p)->value);
        break;
    case R_SetScissorWithCount: {
        const A_Rects *a = (const A_Rects *)p;
        vkCmdSetScissorWithCount(cb, a->n, (const VkRect2D *)a->items);
        break;
    }
    case R_SetStencilCompareMask: {
        const A_FaceValue *a = (const A_FaceValue *)p;
        vkCmdSetStencilCompareMask(cb, a->faces, a->value);
        break;
    }
    case R_SetStencilOp: {
        const A_SetStencilOp *a = (const A_SetStencilOp *)p;
        vkCmdSetStencilOp(cb, a->faces, (VkStencilOp)a->fail, (VkStencilOp)a->pass,
                          (VkStencilOp)a->depth_fail, (VkCompareOp)a->compare);
        break;
    }
    case R_SetStencilReference: {
        const A_FaceValue *a = (const A_FaceValue *)p;
        vkCmdSetStencilReference(cb, a->faces, a->value);
        break;
    }
    case R_SetStencilTestEnable:
        vkCmdSetStencilTestEnable(cb, ((const A_Value *)p)->value);
        break;
    case R_SetStencilWriteMask: {
        const A_FaceValue *a = (const A_FaceValue *)p;
        vkCmdSetStencilWriteMask(cb, a->faces, a->value);
        break;
    }
    case R_SetViewportWithCount: {
        const A_Rects *a = (const A_Rects *)p;
        vkCmdSetViewportWithCount(cb, a->n, (const VkViewport *)a->items);
        break;
    }
    case R_WriteTimestamp: {
        const A_WriteTimestamp *a = (const A_WriteTimestamp *)p;
        vkCmdWriteTimestamp(cb, (VkPipelineStageFlagBits)a->stage, a->pool, a->query);
        break;
    }
    case R_WriteTimestamp2: {
        const A_WriteTimestamp2 *a = (const A_WriteTimestamp2 *)p;
        vkCmdWriteTimestamp2(cb, a->stage, a->pool, a->query);
        break;
    }
    case R_PushTpl: {
        const A_PushTpl *a = (const A_PushTpl *)p;
        a->fn(cb, a->tpl, a->layout, a->set, a->data);
        break;
    }
    // Takes the device from the record and leaves cb alone; only its place in the order of packets
    // matters.
    case R_UpdateTpl: {
        const A_UpdateTpl *a = (const A_UpdateTpl *)p;
        a->fn(a->dev, a->set, a->tpl, a->data);
        break;
    }
    case R_Push: {
        const A_Push *a = (const A_Push *)p;
        a->fn(cb, (VkPipelineBindPoint)a->bind_point, a->layout, a->set, a->n, a->writes);
        break;
    }
    case R_VertexInput: {
        const A_VertexInput *a = (const A_VertexInput *)p;
        a->fn(cb, a->n_bindings, a->bindings, a->n_attributes, a->attributes);
        break;
    }
    case R_Bool: {
        const A_Bool *a = (const A_Bool *)p;
        a->fn(cb, a->value);
        break;
    }
    case R_PolygonMode: {
        const A_PolygonMode *a = (const A_PolygonMode *)p;
        a->fn(cb, (VkPolygonMode)a->mode);
        break;
    }
    // This case and the next two differ only in the function type they cast back to and in the
    // element type of values, both of which follow from the kind.
    case R_BlendEnable: {
        const A_Targets *a = (const A_Targets *)p;
        ((PFN_vkCmdSetColorBlendEnableEXT)a->fn)(cb, a->first, a->n, (const VkBool32 *)a->values);
        break;
    }
    case R_BlendEquation: {
        const A_Targets *a = (const A_Targets *)p;
        ((PFN_vkCmdSetColorBlendEquationEXT)a->fn)(cb, a->first, a->n,
                                                   (const VkColorBlendEquationEXT *)a->values);
        break;
    }
    case R_WriteMask: {
        const A_Targets *a = (const A_Targets *)p;
        ((PFN_vkCmdSetColorWriteMaskEXT)a->fn)(cb, a->first, a->n,
                                               (const VkColorComponentFlags *)a->values);
        break;
    }
    // The call wants arrays of one element, so it gets the addresses of the record's own fields.
    case R_XfbBind: {
        const A_XfbBind *a = (const A_XfbBind *)p;
        a->fn(cb, 0, 1, &a->buffer, &a->offset, &a->size);
        break;
    }
    // Makes the same call for begin and end, with no counter buffers.
    case R_XfbMark:
        ((const A_XfbMark *)p)->fn(cb, 0, 0, NULL, NULL);
        break;
    case R_EndCb: {
        const A_EndCb *a = (const A_EndCb *)p;
        // The crumb goes first, because the command buffer takes no more commands once it has been
        // ended.
        if (a->crumb)
            vk_crumb(cb, a->crumb, a->value);
        vkEndCommandBuffer(cb);
        break;
    }
    }
}

// Makes the calls of the packets in [pos, end); returns end.
static uint64_t exec_batch(uint64_t pos, uint64_t end)
{
    // Read once for the batch: rec_begin closes an open part, and so drains the ring, before it
    // sets another buffer, so a batch belongs to one part.
    VkCommandBuffer cb = __atomic_load_n(&rec_cb, __ATOMIC_RELAXED);
    // Counting from 1 makes the first return of room come after 64 packets rather than after the
    // first: a batch of 130 packets stores tail after 64, after 128 and at its end.
    for (uint32_t done = 1; pos < end; done++) {
        // The reverse of what put wrote: the kind below, the length in words, header included, in
        // the upper half.
        uint64_t header = ring[pos & RING_MASK];
        uint32_t kind = (uint32_t)(header & 0xFFFF);
        uint64_t words = header >> 32;
        // A length of 0 would keep pos where it is and repeat the same header without end. A
        // header of all zero bits is caught by this as well, though its kind reads as R_PAD.
        if (kind > R_LAST || words == 0)
            rt_fatal("vk_rec: unknown packet %u", kind);
        if (kind != R_PAD)
            exec_packet(cb, (int)kind, (const uint8_t *)&ring[(pos + 1) & RING_MASK]);
        // The lengths add up exactly to end, because head only ever stands between two packets.
        pos += words;
        if (done % TAIL_EVERY == 0)
            __atomic_store_n(&Q.tail, pos, __ATOMIC_RELEASE);
    }
    // Returns the packets since the last multiple of 64. rec_drain depends on this store, as it
    // waits until tail is equal to put_h.
    __atomic_store_n(&Q.tail, pos, __ATOMIC_RELEASE);
    return pos;
}

// head once it moves past pos within the spin count, else pos.
static uint64_t spin_for_work(uint64_t pos)
{
    // Only a hint for how long to spin, so a late view of part_open does no harm. A count of 0 or
    // less skips the loop.
    int spins = __atomic_load_n(&part_open, __ATOMIC_RELAXED) ? spin_open : spin_idle;
    for (int i = 0; i < spins; i++) {
        _mm_pause();
        uint64_t head = __atomic_load_n(&Q.head, __ATOMIC_ACQUIRE);
        if (head != pos)
            return head;
    }
    return pos;
}

// The thread's loop, which has no exit. It runs what is published, spins for more, and sleeps only
// when the spinning has brought nothing.
static void recorder_main(void *)
{
    plat_thread_priority(rec_prio);
    // The recorder's own read position. It begins at 0 like the ring's counters and equals tail
    // after each batch.
    uint64_t pos = 0;
    for (;;) {
        uint64_t head = __atomic_load_n(&Q.head, __ATOMIC_ACQUIRE);
        if (head == pos)
            head = spin_for_work(pos);
        if (head == pos) {
            // Announce the sleep first, then look at head again. Either this load sees the packet
            // of a publish_fenced, or that call sees sleeping and sets the event; the other order
            // would leave a gap in which both miss each other.
            __atomic_exchange_n(&Q.sleeping, 1, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&Q.head, __ATOMIC_SEQ_CST) == pos)
                plat_event_wait_ns(&wake_ev, SLEEP_NS);
            // It does not matter whether the event or the timeout ended the wait, as the next
            // round reads head afresh.
            __atomic_store_n(&Q.sleeping, 0, __ATOMIC_RELEASE);
            continue;
        }
        pos = exec_batch(pos, head);
    }
}

// --- core command wrappers ---

void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                        VkQueryControlFlags flags)
{
    // The pattern of the wrappers: if cb is not the live part's buffer, the call is made here and
    // now with the caller's own pointers; otherwise its arguments become a packet.
    if (!recording(cb))
        return vkCmdBeginQuery(cb, pool, query, flags);
    *record<A_BeginQuery>(R_BeginQuery) = {pool, query, flags};
    // Has to come after the last write to the packet, because the recorder may read it as soon as
    // head has moved.
    publish();
}

// True if any structure of the call has a pNext chain. The ring copies only structures whose size
// is known here; a chain would be carried as a pointer into the caller's memory, which may be gone
// when the recorder follows it.
static int rendering_chained(const VkRenderingInfo *info)
{
    if (info->pNext || (info->pDepthAttachment && info->pDepthAttachment->pNext) ||
        (info->pStencilAttachment && info->pStencilAttachment->pNext))
        return 1;
    for (uint32_t i = 0; info->pColorAttachments && i < info->colorAttachmentCount; i++)
        if (info->pColorAttachments[i].pNext)
            return 1;
    return 0;
}

void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo *info)
{
    // The earlier packets are finished first, since the direct call below would otherwise overtake
    // them.
    if (recording(cb) && rendering_chained(info))
        fall_back();
    // The chain is tested again because fall_back leaves the part live, so recording alone would
    // send the call into the ring.
    if (!recording(cb) || rendering_chained(info))
        return vkCmdBeginRendering(cb, info);
    Packer pk;
    // The two extra places are for depth and stencil. The structure holds a pointer, so its size
    // is a multiple of 8 and one room call equals the three separate packs. Two colour attachments
    // reserve four places, whether or not depth and stencil are there.
    uint64_t bytes = room<VkRenderingAttachmentInfo>(info->colorAttachmentCount + 2);
    A_BeginRendering *a = record<A_BeginRendering>(R_BeginRendering, bytes, &pk);
    // Copies the counts, the flags and the render area; the three pointers it also copies are the
    // caller's and are replaced right below.
    a->info = *info;
    a->info.pColorAttachments = pack(&pk, info->pColorAttachments, info->colorAttachmentCount);
    a->info.pDepthAttachment = pack(&pk, info->pDepthAttachment, 1);
    a->info.pStencilAttachment = pack(&pk, info->pStencilAttachment, 1);
    publish();
}

void rc_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                                VkPipelineLayout layout, uint32_t first, uint32_t count,
                                const VkDescriptorSet *sets, uint32_t n_offsets,
                                const uint32_t *offsets)
{
    if (!recording(cb))
        return vkCmdBindDescriptorSets(cb, bind_point, layout, first, count, sets, n_offsets,
                                       offsets);
    Packer pk;
    // The handles and the dynamic offsets are rounded separately, as each array starts on its own
    // 8-byte boundary.
    uint64_t bytes = room<VkDescriptorSet>(count) + room<uint32_t>(n_offsets);
    A_BindDescriptorSets *a = record<A_BindDescriptorSets>(R_BindDescriptorSets, bytes, &pk);
    *a = {(uint32_t)bind_point, layout, first, count, n_offsets, NULL, NULL};
    a->sets = pack(&pk, sets, count);
    a->offsets = pack(&pk, offsets, n_offsets);
    publish();
}

void rc_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                             VkIndexType type)
{
    if (!recording(cb))
        return vkCmdBindIndexBuffer(cb, buffer, offset, type);
    *record<A_BindIndexBuffer>(R_BindIndexBuffer) = {buffer, offset, (uint32_t)type};
    publish();
}

void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipeline pipeline)
{
    if (!recording(cb))
        return vkCmdBindPipeline(cb, bind_point, pipeline);
    *record<A_BindPipeline>(R_BindPipeline) = {(uint32_t)bind_point, pipeline};
    publish();
}

void rc_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                const VkBuffer *buffers, const VkDeviceSize *offsets,
                                const VkDeviceSize *sizes, const VkDeviceSize *strides)
{
    if (!recording(cb))
        return vkCmdBindVertexBuffers2(cb, first, count, buffers, offsets, sizes, strides);
    Packer pk;
    // Reserves all four arrays in full, even if sizes or strides is null.
    uint64_t bytes = room<VkBuffer>(count) + 3 * room<VkDeviceSize>(count);
    A_BindVertexBuffers2 *a = record<A_BindVertexBuffers2>(R_BindVertexBuffers2, bytes, &pk);
    a->first = first;
    a->count = count;
    a->buffers = pack(&pk, buffers, count);
    a->offsets = pack(&pk, offsets, count);
    a->sizes = pack(&pk, sizes, count);
    a->strides = pack(&pk, strides, count);
    publish();
}

// The blits, copies and resolves between two images.
template <typename Region>
static void record_images(int kind, VkImage src, VkImageLayout src_layout, VkImage dst,
                          VkImageLayout dst_layout, uint32_t n, const Region *regions,
                          VkFilter filter)
{
    // The region type fixes the size of the copy here, while exec_packet chooses its cast by kind,
    // so kind and Region have to agree in each caller.
    Packer pk;
    A_Img *a = record<A_Img>(kind, room<Region>(n), &pk);
    *a = {src, (uint32_t)src_layout, dst, (uint32_t)dst_layout, n, NULL, (uint32_t)filter};
    a->regions = pack(&pk, regions, n);
    publish();
}

void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                       VkImageLayout dst_layout, uint32_t n, const VkImageBlit *regions,
                       VkFilter filter)
{
    if (!recording(cb))
        return vkCmdBlitImage(cb, src, src_layout, dst, dst_layout, n, regions, filter);
    record_images(R_BlitImage, src, src_layout, dst, dst_layout, n, regions, filter);
}

void rc_vkCmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                       VkImageLayout dst_layout, uint32_t n, const VkImageCopy *regions)
{
    if (!recording(cb))
        return vkCmdCopyImage(cb, src, src_layout, dst, dst_layout, n, regions);
    // A copy has no filter; the value only fills the field and is not read for this kind.
    record_images(R_CopyImage, src, src_layout, dst, dst_layout, n, regions, VK_FILTER_NEAREST);
}

void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                          VkImageLayout dst_layout, uint32_t n, const VkImageResolve *regions)
{
    if (!recording(cb))
        return vkCmdResolveImage(cb, src, src_layout, dst, dst_layout, n, regions);
    record_images(R_ResolveImage, src, src_layout, dst, dst_layout, n, regions, VK_FILTER_NEAREST);
}

void rc_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t n_attachments,
                              const VkClearAttachment *attachments, uint32_t n_rects,
                              const VkClearRect *rects)
{
    if (!recording(cb))
        return vkCmdClearAttachments(cb, n_attachments, attachments, n_rects, rects);
    Packer pk;
    uint64_t bytes = room<VkClearAttachment>(n_attachments) + room<VkClearRect>(n_rects);
    A_ClearAttachments *a = record<A_ClearAttachments>(R_ClearAttachments, bytes, &pk);
    *a = {n_attachments, n_rects, NULL, NULL};
    a->attachments = pack(&pk, attachments, n_attachments);
    a->rects = pack(&pk, rects, n_rects);
    publish();
}

// The clear record with the value field still to fill.
static A_ClearImage *record_clear(int kind, VkImage image, VkImageLayout layout, uint32_t n,
                                  const VkImageSubresourceRange *ranges)
{
    // Nothing is published here. The caller stores the clear value first and then publishes; the
    // other way round the recorder could clear with old bytes from the ring.
    Packer pk;
    A_ClearImage *a = record<A_ClearImage>(kind, room<VkImageSubresourceRange>(n), &pk);
    a->image = image;
    a->layout = (uint32_t)layout;
    a->n = n;
    a->ranges = pack(&pk, ranges, n);
    return a;
}

void rc_vkCmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                             const VkClearColorValue *color, uint32_t n,
                             const VkImageSubresourceRange *ranges)
{
    if (!recording(cb))
        return vkCmdClearColorImage(cb, image, layout, color, n, ranges);
    record_clear(R_ClearColorImage, image, layout, n, ranges)->value.c = *color;
    publish();
}

void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                    const VkClearDepthStencilValue *value, uint32_t n,
                                    const VkImageSubresourceRange *ranges)
{
    if (!recording(cb))
        return vkCmdClearDepthStencilImage(cb, image, layout, value, n, ranges);
    record_clear(R_ClearDepthStencilImage, image, layout, n, ranges)->value.ds = *value;
    publish();
}

// The copies between a buffer and a buffer or an image.
template <typename Region>
static void record_transfer(int kind, uint64_t src, uint64_t dst, VkImageLayout layout, uint32_t n,
                            const Region *regions)
{
    // The handles arrive as 64-bit integers so that one record serves buffers and images;
    // exec_packet casts each back according to the kind.
    Packer pk;
    A_Xfer *a = record<A_Xfer>(kind, room<Region>(n), &pk);
    *a = {src, dst, (uint32_t)layout, n, NULL};
    a->regions = pack(&pk, regions, n);
    publish();
}

void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t n,
                        const VkBufferCopy *regions)
{
    if (!recording(cb))
        return vkCmdCopyBuffer(cb, src, dst, n, regions);
    // No image takes part, so the layout is 0 and is ignored.
    record_transfer(R_CopyBuffer, (uint64_t)src, (uint64_t)dst, (VkImageLayout)0, n, regions);
}

void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout,
                               uint32_t n, const VkBufferImageCopy *regions)
{
    if (!recording(cb))
        return vkCmdCopyBufferToImage(cb, src, dst, layout, n, regions);
    record_transfer(R_CopyBufferToImage, (uint64_t)src, (uint64_t)dst, layout, n, regions);
}

void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkBuffer dst,
                               uint32_t n, const VkBufferImageCopy *regions)
{
    if (!recording(cb))
        return vkCmdCopyImageToBuffer(cb, src, layout, dst, n, regions);
    record_transfer(R_CopyImageToBuffer, (uint64_t)src, (uint64_t)dst, layout, n, regions);
}

void rc_vkCmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first,
                                  uint32_t count, VkBuffer dst, VkDeviceSize offset,
                                  VkDeviceSize stride, VkQueryResultFlags flags)
{
    if (!recording(cb))
        return vkCmdCopyQueryPoolResults(cb, pool, first, count, dst, offset, stride, flags);
    *record<A_CopyQueryPoolResults>(R_CopyQueryPoolResults) = {pool,   first,  count, dst,
                                                               offset, stride, flags};
    publish();
}

void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z)
{
    if (!recording(cb))
        return vkCmdDispatch(cb, x, y, z);
    *record<A_Dispatch>(R_Dispatch) = {x, y, z};
    publish();
}

void rc_vkCmdDispatchIndirect(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset)
{
    if (!recording(cb))
        return vkCmdDispatchIndirect(cb, buffer, offset);
    *record<A_DispatchIndirect>(R_DispatchIndirect) = {buffer, offset};
    publish();
}

void rc_vkCmdDraw(VkCommandBuffer cb, uint32_t vertices, uint32_t instances, uint32_t first_vertex,
                  uint32_t first_instance)
{
    if (!recording(cb))
        return vkCmdDraw(cb, vertices, instances, first_vertex, first_instance);
    *record<A_Draw>(R_Draw) = {vertices, instances, first_vertex, first_instance};
    publish();
}

void rc_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t indices, uint32_t instances,
                         uint32_t first_index, int32_t vertex_offset, uint32_t first_instance)
{
    if (!recording(cb))
        return vkCmdDrawIndexed(cb, indices, instances, first_index, vertex_offset, first_instance);
    *record<A_DrawIndexed>(R_DrawIndexed) = {indices, instances, first_index, vertex_offset,
                                             first_instance};
    publish();
}

void rc_vkCmdDrawIndexedIndirect(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                                 uint32_t draws, uint32_t stride)
{
    if (!recording(cb))
        return vkCmdDrawIndexedIndirect(cb, buffer, offset, draws, stride);
    *record<A_DrawIndexedIndirect>(R_DrawIndexedIndirect) = {buffer, offset, draws, stride};
    publish();
}

void rc_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query)
{
    if (!recording(cb))
        return vkCmdEndQuery(cb, pool, query);
    *record<A_EndQuery>(R_EndQuery) = {pool, query};
    publish();
}

void rc_vkCmdEndRendering(VkCommandBuffer cb)
{
    if (!recording(cb))
        return vkCmdEndRendering(cb);
    // Only the header matters here; the record is left as it is.
    record<A_EndRendering>(R_EndRendering);
    publish();
}

void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                        uint32_t value)
{
    if (!recording(cb))
        return vkCmdFillBuffer(cb, dst, offset, size, value);
    *record<A_FillBuffer>(R_FillBuffer) = {dst, offset, size, value};
    publish();
}

// The same test as for rendering: a chain on the dependency or on any of its barriers cannot be
// copied. An array that is null is skipped whatever its count says.
static int barriers_chained(const VkDependencyInfo *d)
{
    if (d->pNext)
        return 1;
    for (uint32_t i = 0; d->pMemoryBarriers && i < d->memoryBarrierCount; i++)
        if (d->pMemoryBarriers[i].pNext)
            return 1;
    for (uint32_t i = 0; d->pBufferMemoryBarriers && i < d->bufferMemoryBarrierCount; i++)
        if (d->pBufferMemoryBarriers[i].pNext)
            return 1;
    for (uint32_t i = 0; d->pImageMemoryBarriers && i < d->imageMemoryBarrierCount; i++)
        if (d->pImageMemoryBarriers[i].pNext)
            return 1;
    return 0;
}

void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *dependency)
{
    // Waits for the recorder, so a chained barrier costs a full drain; the plain ones take the
    // cheap way below.
    if (recording(cb) && barriers_chained(dependency))
        fall_back();
    if (!recording(cb) || barriers_chained(dependency))
        return vkCmdPipelineBarrier2(cb, dependency);
    const VkDependencyInfo *d = dependency;
    Packer pk;
    uint64_t bytes = room<VkMemoryBarrier2>(d->memoryBarrierCount) +
                     room<VkBufferMemoryBarrier2>(d->bufferMemoryBarrierCount) +
                     room<VkImageMemoryBarrier2>(d->imageMemoryBarrierCount);
    A_PipelineBarrier2 *a = record<A_PipelineBarrier2>(R_PipelineBarrier2, bytes, &pk);
    // Brings over the flags and the three counts; the array pointers are then set to the packet's
    // copies.
    a->info = *d;
    a->info.pMemoryBarriers = pack(&pk, d->pMemoryBarriers, d->memoryBarrierCount);
    a->info.pBufferMemoryBarriers =
        pack(&pk, d->pBufferMemoryBarriers, d->bufferMemoryBarrierCount);
    a->info.pImageMemoryBarriers = pack(&pk, d->pImageMemoryBarriers, d->imageMemoryBarrierCount);
    publish();
}

// One global barrier without buffers or images. The structures may live on the stack, because the
// wrapper either copies them into the packet or makes the call before it returns.
void rec_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage,
                        VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                        VkAccessFlags2 dst_access)
{
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = src_stage;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst_stage;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

// A barrier with a layout change for one colour image, recorded or called directly by the same
// wrapper as the others.
void rec_colour_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                        VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                        VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access)
{
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    // The same value on both sides means that no queue family hands the image over to another.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    // Mip level 0 and array layer 0 only; other levels and layers keep their layout.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d = {};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                           uint32_t offset, uint32_t size, const void *values)
{
    if (!recording(cb))
        return vkCmdPushConstants(cb, layout, stages, offset, size, values);
    Packer pk;
    // size needs no rounding, because these bytes are the last thing in the packet and put rounds
    // the total: 12 bytes behind the 32-byte record make 44, which gives 1 + 51 / 8 = 7 words.
    A_PushConstants *a = record<A_PushConstants>(R_PushConstants, size, &pk);
    *a = {layout, stages, offset, size, NULL};
    a->values = pack_bytes(&pk, values, size);
    publish();
}

void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count)
{
    if (!recording(cb))
        return vkCmdResetQueryPool(cb, pool, first, count);
    *record<A_ResetQueryPool>(R_ResetQueryPool) = {pool, first, count};
    publish();
}

void rc_vkCmdSetBlendConstants(VkCommandBuffer cb, const float constants[4])
{
    if (!recording(cb))
        return vkCmdSetBlendConstants(cb, constants);
    A_SetBlendConstants *a = record<A_SetBlendConstants>(R_SetBlendConstants);
    // The size is taken from the record's array, which is 16 bytes; the parameter is really a
    // pointer, and its sizeof would be the size of a pointer.
    memcpy(a->c, constants, sizeof a->c);
    publish();
}

void rc_vkCmdSetDepthBias(VkCommandBuffer cb, float constant, float clamp, float slope)
{
    if (!recording(cb))
        return vkCmdSetDepthBias(cb, constant, clamp, slope);
    *record<A_SetDepthBias>(R_SetDepthBias) = {constant, clamp, slope};
    publish();
}

// The setters of one value.
static void record_value(int kind, uint32_t value)
{
    // Suits only the kinds whose case in exec_packet reads an A_Value. Flags, enums and booleans
    // travel as 32 bits and are cast back there.
    record<A_Value>(kind)->value = value;
    publish();
}

void rc_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode)
{
    if (!recording(cb))
        return vkCmdSetCullMode(cb, mode);
    record_value(R_SetCullMode, mode);
}

void rc_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 on)
{
    if (!recording(cb))
        return vkCmdSetDepthBiasEnable(cb, on);
    record_value(R_SetDepthBiasEnable, on);
}

void rc_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op)
{
    if (!recording(cb))
        return vkCmdSetDepthCompareOp(cb, op);
    record_value(R_SetDepthCompareOp, (uint32_t)op);
}

void rc_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 on)
{
    if (!recording(cb))
        return vkCmdSetDepthTestEnable(cb, on);
    record_value(R_SetDepthTestEnable, on);
}

void rc_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 on)
{
    if (!recording(cb))
        return vkCmdSetDepthWriteEnable(cb, on);
    record_value(R_SetDepthWriteEnable, on);
}

void rc_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face)
{
    if (!recording(cb))
        return vkCmdSetFrontFace(cb, face);
    record_value(R_SetFrontFace, (uint32_t)face);
}

void rc_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 on)
{
    if (!recording(cb))
        return vkCmdSetPrimitiveRestartEnable(cb, on);
    record_value(R_SetPrimitiveRestartEnable, on);
}

void rc_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology)
{
    if (!recording(cb))
        return vkCmdSetPrimitiveTopology(cb, topology);
    record_value(R_SetPrimitiveTopology, (uint32_t)topology);
}

void rc_vkCmdSetRasterizerDiscardEnable(VkCommandBuffer cb, VkBool32 on)
{
    if (!recording(cb))
        return vkCmdSetRasterizerDiscardEnable(cb, on);
    record_value(R_SetRasterizerDiscardEnable, on);
}

void rc_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 on)
{
    if (!recording(cb))
        return vkCmdSetStencilTestEnable(cb, on);
    record_value(R_SetStencilTestEnable, on);
}

// For the three stencil setters that take a face mask and one value; the stencil operations have
// more arguments and a record of their own.
static void record_face_value(int kind, VkStencilFaceFlags faces, uint32_t value)
{
    *record<A_FaceValue>(kind) = {faces, value};
    publish();
}

void rc_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask)
{
    if (!recording(cb))
        return vkCmdSetStencilCompareMask(cb, faces, mask);
    record_face_value(R_SetStencilCompareMask, faces, mask);
}

void rc_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t reference)
{
    if (!recording(cb))
        return vkCmdSetStencilReference(cb, faces, reference);
    record_face_value(R_SetStencilReference, faces, reference);
}

void rc_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask)
{
    if (!recording(cb))
        return vkCmdSetStencilWriteMask(cb, faces, mask);
    record_face_value(R_SetStencilWriteMask, faces, mask);
}

void rc_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail,
                          VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp compare)
{
    if (!recording(cb))
        return vkCmdSetStencilOp(cb, faces, fail, pass, depth_fail, compare);
    *record<A_SetStencilOp>(R_SetStencilOp) = {faces, (uint32_t)fail, (uint32_t)pass,
                                               (uint32_t)depth_fail, (uint32_t)compare};
    publish();
}

// Count and array for scissors and viewports. The element type is lost in the record, so kind must
// match Rect: exec_packet reads VkRect2D for one and VkViewport for the other.
template <typename Rect>
static void record_rects(int kind, uint32_t n, const Rect *items)
{
    Packer pk;
    A_Rects *a = record<A_Rects>(kind, room<Rect>(n), &pk);
    a->n = n;
    a->items = pack(&pk, items, n);
    publish();
}

void rc_vkCmdSetScissorWithCount(VkCommandBuffer cb, uint32_t n, const VkRect2D *scissors)
{
    if (!recording(cb))
        return vkCmdSetScissorWithCount(cb, n, scissors);
    record_rects(R_SetScissorWithCount, n, scissors);
}

void rc_vkCmdSetViewportWithCount(VkCommandBuffer cb, uint32_t n, const VkViewport *viewports)
{
    if (!recording(cb))
        return vkCmdSetViewportWithCount(cb, n, viewports);
    record_rects(R_SetViewportWithCount, n, viewports);
}

void rc_vkCmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkQueryPool pool,
                            uint32_t query)
{
    if (!recording(cb))
        return vkCmdWriteTimestamp(cb, stage, pool, query);
    *record<A_WriteTimestamp>(R_WriteTimestamp) = {(uint32_t)stage, pool, query};
    publish();
}

void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool,
                             uint32_t query)
{
    if (!recording(cb))
        return vkCmdWriteTimestamp2(cb, stage, pool, query);
    *record<A_WriteTimestamp2>(R_WriteTimestamp2) = {stage, pool, query};
    publish();
}

// --- extension wrappers ---

void rec_push_tpl(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb,
                  VkDescriptorUpdateTemplate tpl, VkPipelineLayout layout, uint32_t set,
                  const void *data, uint32_t bytes)
{
    if (!recording(cb))
        return fn(cb, tpl, layout, set, data);
    Packer pk;
    // bytes has to cover everything the template reads, because the driver will later read from
    // this copy and not from data.
    A_PushTpl *a = record<A_PushTpl>(R_PushTpl, bytes, &pk);
    *a = {fn, tpl, layout, set, NULL};
    a->data = pack_bytes(&pk, data, bytes);
    publish();
}

void rec_update_tpl(PFN_vkUpdateDescriptorSetWithTemplate fn, VkCommandBuffer cb, VkDevice dev,
                    VkDescriptorSet set, VkDescriptorUpdateTemplate tpl, const void *data,
                    uint32_t bytes)
{
    // cb serves only for this test and is not passed on, since the update acts on the set and not
    // on a command buffer.
    if (!recording(cb))
        return fn(dev, set, tpl, data);
    Packer pk;
    A_UpdateTpl *a = record<A_UpdateTpl>(R_UpdateTpl, bytes, &pk);
    *a = {fn, dev, set, tpl, NULL};
    a->data = pack_bytes(&pk, data, bytes);
    publish();
}

// Which of a write's arrays its descriptor type reads; the others may hold anything.
enum { WRITE_BUFFERS = 1, WRITE_IMAGES = 2, WRITE_VIEWS = 4 };

// Gives the one array that belongs to a descriptor type, or 0 for a type whose data this code
// cannot copy.
static int write_arrays(VkDescriptorType type)
{
    switch (type) {
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
        return WRITE_BUFFERS;
    case VK_DESCRIPTOR_TYPE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
    case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
        return WRITE_IMAGES;
    case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
        return WRITE_VIEWS;
    default:
        return 0;
    }
}

// Also true for descriptor types that write_arrays does not know, so that they take the direct
// call with the caller's own structures.
static int writes_chained(uint32_t n, const VkWriteDescriptorSet *w)
{
    for (uint32_t i = 0; w && i < n; i++)
        if (w[i].pNext || !write_arrays(w[i].descriptorType))
            return 1;
    return 0;
}

void rec_push(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cb,
              VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, uint32_t count,
              const VkWriteDescriptorSet *writes)
{
    if (recording(cb) && writes_chained(count, writes))
        fall_back();
    if (!recording(cb) || writes_chained(count, writes))
        return push(cb, bind_point, layout, set, count, writes);
    // An upper bound: each write reserves all three of its possible arrays though only one is
    // copied. A single uniform buffer reserves 24 + 24 + 8 bytes behind the writes and uses 24 of
    // them.
    uint64_t bytes = room<VkWriteDescriptorSet>(count);
    for (uint32_t i = 0; writes && i < count; i++)
        bytes += room<VkDescriptorBufferInfo>(writes[i].descriptorCount) +
                 room<VkDescriptorImageInfo>(writes[i].descriptorCount) +
                 room<VkBufferView>(writes[i].descriptorCount);
    Packer pk;
    A_Push *a = record<A_Push>(R_Push, bytes, &pk);
    *a = {push, (uint32_t)bind_point, layout, set, count, NULL};
    // The writes are copied first, so for the moment their pointers still lead to the caller's
    // arrays; the loop reads them from the copy and then replaces them.
    VkWriteDescriptorSet *w = pack(&pk, writes, count);
    a->writes = w;
    // w is null when there are no writes, and the packet then carries a null array.
    for (uint32_t i = 0; w && i < count; i++) {
        int arrays = write_arrays(w[i].descriptorType);
        uint32_t n = w[i].descriptorCount;
        // A pointer that the type does not use may be stale, so it is set to null without being
        // read; following it here could crash.
        w[i].pBufferInfo = arrays & WRITE_BUFFERS ? pack(&pk, w[i].pBufferInfo, n) : NULL;
        w[i].pImageInfo = arrays & WRITE_IMAGES ? pack(&pk, w[i].pImageInfo, n) : NULL;
        w[i].pTexelBufferView = arrays & WRITE_VIEWS ? pack(&pk, w[i].pTexelBufferView, n) : NULL;
    }
    publish();
}

void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings,
                      const VkVertexInputBindingDescription2EXT *bindings, uint32_t n_attributes,
                      const VkVertexInputAttributeDescription2EXT *attributes)
{
    if (!recording(cb))
        return fn(cb, n_bindings, bindings, n_attributes, attributes);
    Packer pk;
    // The two kinds of description are packed in the order in which they are reserved, bindings
    // before attributes.
    uint64_t bytes = room<VkVertexInputBindingDescription2EXT>(n_bindings) +
                     room<VkVertexInputAttributeDescription2EXT>(n_attributes);
    A_VertexInput *a = record<A_VertexInput>(R_VertexInput, bytes, &pk);
    *a = {fn, n_bindings, n_attributes, NULL, NULL};
    a->bindings = pack(&pk, bindings, n_bindings);
    a->attributes = pack(&pk, attributes, n_attributes);
    publish();
}

// Serves any number of extension switches, because the packet holds the function together with its
// value.
void rec_bool(RecBoolFn fn, VkCommandBuffer cb, VkBool32 on)
{
    if (!recording(cb))
        return fn(cb, on);
    *record<A_Bool>(R_Bool) = {fn, on};
    publish();
}

void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode)
{
    if (!recording(cb))
        return fn(cb, mode);
    *record<A_PolygonMode>(R_PolygonMode) = {fn, (uint32_t)mode};
    publish();
}

// Keeps the first attachment, the count and a copy of the values. fn must be cast back to its real
// type before it is called, so kind has to name the function type as well as Value.
template <typename Value>
static void record_targets(int kind, void (*fn)(void), uint32_t first, uint32_t n,
                           const Value *values)
{
    Packer pk;
    A_Targets *a = record<A_Targets>(kind, room<Value>(n), &pk);
    *a = {fn, first, n, NULL};
    a->values = pack(&pk, values, n);
    publish();
}

void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first,
                      uint32_t count, const VkBool32 *enables)
{
    if (!recording(cb))
        return fn(cb, first, count, enables);
    record_targets(R_BlendEnable, (void (*)(void))fn, first, count, enables);
}

void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first,
                        uint32_t count, const VkColorBlendEquationEXT *equations)
{
    if (!recording(cb))
        return fn(cb, first, count, equations);
    record_targets(R_BlendEquation, (void (*)(void))fn, first, count, equations);
}

void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first,
                    uint32_t count, const VkColorComponentFlags *masks)
{
    if (!recording(cb))
        return fn(cb, first, count, masks);
    record_targets(R_WriteMask, (void (*)(void))fn, first, count, masks);
}

// Binds a single buffer, always at binding 0. The handle, offset and size are stored by value,
// since the addresses used in the direct call are those of this function's parameters.
void rec_xfb_bind(PFN_vkCmdBindTransformFeedbackBuffersEXT fn, VkCommandBuffer cb, VkBuffer b,
                  VkDeviceSize offset, VkDeviceSize size)
{
    if (!recording(cb))
        return fn(cb, 0, 1, &b, &offset, &size);
    *record<A_XfbBind>(R_XfbBind) = {fn, b, offset, size};
    publish();
}

// Begins or ends transform feedback, depending on the function passed in. No counter buffers are
// given, so no position is saved or resumed through one.
void rec_xfb_mark(PFN_vkCmdBeginTransformFeedbackEXT fn, VkCommandBuffer cb)
{
    if (!recording(cb))
        return fn(cb, 0, 0, NULL, NULL);
    record<A_XfbMark>(R_XfbMark)->fn = fn;
    publish();
}
