// A guest memory arena mapped at a fixed guest address, as the lifted code expects it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The guest address of a record in host memory: guest addresses below 0x8000000000 are the host
// addresses of the same bytes.
inline uint64_t guest_addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Where the tests map their arenas: a range that nothing else in the test programs maps and that
// no guest region covers (the regions guest memory reserves begin higher), low enough to stay
// clear of AddressSanitizer's shadow memory. There is room for 256 MiB from it.
static const uint64_t GUEST_ARENA = 0x10000000;

class GuestArena
{
  public:
    // Maps size bytes at addr (below 0x8000000000) without replacing an existing mapping; the
    // test fails when the range is taken.
    GuestArena(uint64_t addr, size_t size);
    ~GuestArena();
    GuestArena(const GuestArena &) = delete;
    GuestArena &operator=(const GuestArena &) = delete;

    uint64_t base() const { return addr_; }
    size_t size() const { return size_; }
    uint8_t *host(uint64_t guest) const { return (uint8_t *)(uintptr_t)guest; }

  private:
    uint64_t addr_;
    size_t size_;
    bool mapped_;
};
