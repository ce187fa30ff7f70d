/*
 * Maps private zeroed memory at an exact address for a test and unmaps it on destruction,
 * reporting failures to gtest while the object stays constructed.
 */
#include "tests/support/guest_arena.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

static const uint64_t GUEST_LIMIT = 0x8000000000ull;

GuestArena::GuestArena(uint64_t addr, size_t size) : addr_(addr), size_(size), mapped_(false)
{
    EXPECT_LE(addr + size, GUEST_LIMIT) << "a guest arena lies below 0x8000000000";
    void *p = mmap((void *)(uintptr_t)addr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        ADD_FAILURE() << "cannot map a guest arena at " << std::hex << addr << ": "
                      << strerror(errno);
        return;
    }
    // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a mere hint, so success
    // alone does not prove the placement.
    if ((uint64_t)(uintptr_t)p != addr) {
        munmap(p, size);
        ADD_FAILURE() << "the kernel placed the guest arena elsewhere";
        return;
    }
    mapped_ = true;
}

GuestArena::~GuestArena()
{
    if (mapped_)
        munmap((void *)(uintptr_t)addr_, size_);
}
