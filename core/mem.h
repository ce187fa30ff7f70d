// Guest memory: the layout of the guest address space, the heap, physical memory mapped into the
// alias region, stacks mapped from it, kernel-region blocks, and on top of the platform's
// written-page tracking the written-page reports and the freezing of idle 2 MiB regions.
//
// The console's memory calls answer as the console does: its memory states, permissions and
// result codes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/host.h"

// The console's memory states.
enum {
    MEM_STATE_FREE = 0,
    MEM_STATE_CODE = 3,
    MEM_STATE_NORMAL = 5,
    MEM_STATE_STACK = 11,
    MEM_STATE_INACCESSIBLE = 16,
    MEM_STATE_KERNEL = 19,
};

// The console's memory permissions and attributes.
enum {
    MEM_PERM_NONE = 0,
    MEM_PERM_RW = 3,
    MEM_PERM_RX = 5,
    MEM_ATTR_LOCKED = 1,
};

// The console's kernel result codes of the memory calls.
enum : uint32_t {
    MEM_OK = 0,
    MEM_ERR_INVALID_SIZE = 0xCA01,
    MEM_ERR_INVALID_ADDRESS = 0xCC01,
    MEM_ERR_OUT_OF_MEMORY = 0xD001,
    MEM_ERR_INVALID_STATE = 0xD401,
    MEM_ERR_INVALID_REGION = 0xDC01,
    MEM_ERR_LIMIT_REACHED = 0x10801,
};

// Items of mem_info, numbered as the console's GetInfo.
enum {
    MEM_INFO_ALIAS_BASE = 2,
    MEM_INFO_ALIAS_SIZE = 3,
    MEM_INFO_HEAP_BASE = 4,
    MEM_INFO_HEAP_SIZE = 5,
    MEM_INFO_TOTAL = 6,
    MEM_INFO_USED = 7,
    MEM_INFO_ASLR_BASE = 12,
    MEM_INFO_ASLR_SIZE = 13,
    MEM_INFO_STACK_BASE = 14,
    MEM_INFO_STACK_SIZE = 15,
};

// One answer of mem_query: the block of equal state that holds the address.
typedef struct MemInfo {
    uint64_t base;
    uint64_t size;
    uint32_t state;
    uint32_t attr;
    uint32_t perm;
} MemInfo;

typedef struct MemFreezeStats {
    uint64_t frozen_bytes; // frozen now
    uint64_t freezes;      // since the last call, as the three below
    uint64_t write_thaws;  // a CPU write into a frozen region
    uint64_t other_thaws;  // a file read, a mapping change or mem_thaw
} MemFreezeStats;

// Reserves the guest regions and installs the write-fault hook; once, and before anything else
// (every other mem_ function calls it too).
void mem_init(void);
RtGuestLayout mem_layout(void);

// The heap grows and shrinks at its base in 2 MiB steps; *base receives the heap base.
uint32_t mem_set_heap_size(uint64_t size, uint64_t *base);
uint64_t mem_heap_committed(void);

MemInfo mem_query(uint64_t addr);
// Physical memory in the alias region: mapping keeps what is mapped already and maps the rest
// zeroed; unmapping refuses ranges that a mapped stack still uses.
uint32_t mem_map_physical(uint64_t addr, uint64_t size);
uint32_t mem_unmap_physical(uint64_t addr, uint64_t size);
// Maps size bytes of normal memory at src to dst in the stack region (the source becomes
// inaccessible), and back.
uint32_t mem_map(uint64_t dst, uint64_t src, uint64_t size);
uint32_t mem_unmap(uint64_t dst, uint64_t src, uint64_t size);
// Stores a memory item of the console's GetInfo; 0 for an item it does not know.
int mem_info(uint32_t id, uint64_t *out);

// Zeroed guest-reachable memory in the kernel region; never NULL (running out is fatal).
void *mem_kernel_alloc(uint64_t size, uint64_t align);
void mem_kernel_free(void *p, uint64_t size);

// Up to max addresses of pages of the range written since they were last reported; the report
// forgets them (peek does not). -1 when the range is not tracked.
int64_t mem_written_pages(uint64_t addr, uint64_t size, uint64_t *pages, uint64_t max);
int64_t mem_written_peek(uint64_t addr, uint64_t size, uint64_t *pages, uint64_t max);

// Write-protects the tracked 2 MiB region holding addr, whose committed pages must all be
// read-write (holes stay holes); 1 when it is frozen. The first CPU write thaws the whole
// region, and the written page is reported as usual.
int mem_freeze(uint64_t addr);
int mem_frozen(uint64_t addr);
// Thaws the regions of the range and holds them thawed: they are never frozen again.
void mem_thaw(uint64_t addr, uint64_t size);
// The frozen bytes, and the counters since the last call.
void mem_freeze_stats(MemFreezeStats *out);

// Bracket a host read (a file read) into guest memory: the range is thawed and kept from being
// frozen until the read ends, since the kernel cannot write into frozen pages.
void mem_read_begin(uint64_t addr, uint64_t size);
void mem_read_end(uint64_t addr, uint64_t size);

// Copies size bytes between ranges that do not overlap; large blocks may be split over threads.
void mem_copy_par(void *dst, const void *src, uint64_t size);
