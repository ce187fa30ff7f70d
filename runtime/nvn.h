// The game's NVN objects as they lie in guest memory. The game allocates every object at the
// console's size and hands it to the NVN entries by address; the runtime lays its host records
// (runtime/nvn_obj.h) over the leading bytes and leaves the rest alone.
//
// An object that the runtime initialises begins with a 32-bit tag naming its kind: four ASCII
// letters stored little-endian, a three-letter tag ending in a zero byte. Initialisation writes
// the tag after filling the rest, finalisation writes 0 over it, and entries that need a live
// object compare it. Builders, views, pools of descriptors and state objects carry no tag.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The tag of four letters, or of three and the string's closing zero, as the word they make.
constexpr uint32_t nvn_tag(const char *letters)
{
    return (uint32_t)(uint8_t)letters[0] | (uint32_t)(uint8_t)letters[1] << 8 |
           (uint32_t)(uint8_t)letters[2] << 16 | (uint32_t)(uint8_t)letters[3] << 24;
}

enum : uint32_t {
    NVN_TAG_DEVICE = nvn_tag("DEV"),
    NVN_TAG_MEMORY_POOL = nvn_tag("POOL"),
    NVN_TAG_BUFFER = nvn_tag("BUF"),
    NVN_TAG_SYNC = nvn_tag("SYNC"),
    NVN_TAG_EVENT = nvn_tag("EVNT"),
    NVN_TAG_QUEUE = nvn_tag("QUEU"),
    NVN_TAG_COMMAND_BUFFER = nvn_tag("CMDB"),
    NVN_TAG_TEXTURE = nvn_tag("TEX"),
    NVN_TAG_SAMPLER = nvn_tag("SMP"),
    NVN_TAG_PROGRAM = nvn_tag("PROG"),
    NVN_TAG_WINDOW = nvn_tag("WIND"),
};

static_assert(NVN_TAG_DEVICE == 0x00564544 && NVN_TAG_MEMORY_POOL == 0x4C4F4F50 &&
                  NVN_TAG_BUFFER == 0x00465542 && NVN_TAG_SYNC == 0x434E5953 &&
                  NVN_TAG_EVENT == 0x544E5645 && NVN_TAG_QUEUE == 0x55455551 &&
                  NVN_TAG_TEXTURE == 0x00584554 && NVN_TAG_SAMPLER == 0x00504D53,
              "the tags are the console objects' own words");

// Flags of a memory pool (nvnMemoryPoolBuilderSetFlags).
enum : uint32_t {
    NVN_POOL_CPU_NO_ACCESS = 1,
    NVN_POOL_CPU_UNCACHED = 2,
    NVN_POOL_CPU_CACHED = 4,
    NVN_POOL_GPU_NO_ACCESS = 8,
    NVN_POOL_GPU_CACHED = 32,
    NVN_POOL_PHYSICAL = 256,
    NVN_POOL_VIRTUAL = 512,
};

// One request of nvnMemoryPoolMapVirtual, as the game lays it out: size bytes of the physical
// pool (the game's pool object; 0 unmaps) from physical_offset appear at virtual_offset of the
// virtual pool.
typedef struct nvn_mapping_t {
    uint64_t physical_pool;
    int64_t physical_offset;
    int64_t virtual_offset;
    uint64_t size;
    uint32_t storage_class;
    uint32_t padding;
} nvn_mapping_t;

static_assert(sizeof(nvn_mapping_t) == 40, "a mapping request is 40 bytes");

// An object that carries a tag, and one that does not, at the console's size.
#define NVN_GUEST_OBJECT(type, size)                                                               \
    typedef struct alignas(8) type {                                                               \
        uint32_t tag;                                                                              \
        uint8_t rest_[(size) - 4];                                                                 \
    } type;                                                                                        \
    static_assert(sizeof(type) == (size) && offsetof(type, tag) == 0,                              \
                  #type " has the console's size and begins with its tag")
#define NVN_GUEST_RECORD(type, size, align)                                                        \
    typedef struct alignas(align) type {                                                           \
        uint8_t bytes_[size];                                                                      \
    } type;                                                                                        \
    static_assert(sizeof(type) == (size), #type " has the console's size")

NVN_GUEST_RECORD(NVNdeviceBuilder, 64, 8);
NVN_GUEST_OBJECT(NVNdevice, 12288);
NVN_GUEST_RECORD(NVNqueueBuilder, 64, 8);
NVN_GUEST_OBJECT(NVNqueue, 8192);
NVN_GUEST_RECORD(NVNmemoryPoolBuilder, 64, 8);
NVN_GUEST_OBJECT(NVNmemoryPool, 256);
NVN_GUEST_RECORD(NVNbufferBuilder, 64, 8);
NVN_GUEST_OBJECT(NVNbuffer, 48);
NVN_GUEST_RECORD(NVNtexturePool, 32, 8);
NVN_GUEST_RECORD(NVNsamplerPool, 32, 8);
NVN_GUEST_RECORD(NVNtextureBuilder, 128, 8);
NVN_GUEST_OBJECT(NVNtexture, 128);
NVN_GUEST_RECORD(NVNtextureView, 16, 8);
NVN_GUEST_RECORD(NVNsamplerBuilder, 96, 8);
NVN_GUEST_OBJECT(NVNsampler, 48);
NVN_GUEST_OBJECT(NVNprogram, 192);
NVN_GUEST_OBJECT(NVNsync, 64);
NVN_GUEST_RECORD(NVNeventBuilder, 32, 8);
NVN_GUEST_OBJECT(NVNevent, 64);
NVN_GUEST_RECORD(NVNwindowBuilder, 64, 8);
NVN_GUEST_OBJECT(NVNwindow, 384);
NVN_GUEST_OBJECT(NVNcommandBuffer, 160);
NVN_GUEST_RECORD(NVNcolorState, 4, 4);
NVN_GUEST_RECORD(NVNchannelMaskState, 4, 4);
NVN_GUEST_RECORD(NVNblendState, 8, 4);
NVN_GUEST_RECORD(NVNmultisampleState, 24, 4);
NVN_GUEST_RECORD(NVNpolygonState, 4, 4);
NVN_GUEST_RECORD(NVNdepthStencilState, 8, 4);
NVN_GUEST_RECORD(NVNvertexAttribState, 4, 4);
NVN_GUEST_RECORD(NVNvertexStreamState, 8, 4);

#undef NVN_GUEST_OBJECT
#undef NVN_GUEST_RECORD
