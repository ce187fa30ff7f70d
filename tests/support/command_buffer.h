// Command buffers for tests: a game command buffer driven through its NVN entries, with
// recordings of chosen lengths and contents.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "tests/support/nvn_entry.h"

// The stream of a command handle, BEGIN through END, as bytes.
inline std::vector<uint8_t> stream_of(uint64_t handle)
{
    const copy_prefix *c = (const copy_prefix *)(uintptr_t)handle - 1;
    const uint8_t *p = (const uint8_t *)(uintptr_t)handle;
    return std::vector<uint8_t>(p, p + c->bytes);
}

inline copy_prefix *prefix_of_handle(uint64_t handle)
{
    return (copy_prefix *)(uintptr_t)handle - 1;
}

class CommandBuffer
{
  public:
    static constexpr uint64_t DEVICE = 0x5000;

    CommandBuffer() { nvn_entry(nvnp_nvnCommandBufferInitialize, guest_addr(&object_), DEVICE); }
    ~CommandBuffer() { nvn_entry(nvnp_nvnCommandBufferFinalize, guest_addr(&object_)); }
    CommandBuffer(const CommandBuffer &) = delete;
    CommandBuffer &operator=(const CommandBuffer &) = delete;

    cmd_t *cmd() { return (cmd_t *)&object_; }

    void control(uint64_t addr, uint64_t size)
    {
        nvn_entry(nvnp_nvnCommandBufferAddControlMemory, guest_addr(&object_), addr, size);
    }
    void command(const pool_t *pool, uint64_t offset, uint64_t size)
    {
        nvn_entry(nvnp_nvnCommandBufferAddCommandMemory, guest_addr(&object_),
                  (uint64_t)(uintptr_t)pool, offset, size);
    }
    void begin() { nvn_entry(nvnp_nvnCommandBufferBeginRecording, guest_addr(&object_)); }
    uint64_t end(uint64_t lr = 0)
    {
        return nvn_entry(nvnp_nvnCommandBufferEndRecording, guest_addr(&object_), 0, 0, 0, lr);
    }

    // Appends a record of the op whose payload is len bytes of the value fill.
    void add(uint32_t op, size_t len, uint8_t fill = 0)
    {
        memset(nvn_cmd_append(cmd(), op, len), fill, len);
    }

    // A recording of exactly bytes bytes (16, or a multiple of 8 from 24 up): BEGIN, one
    // OP_UPDATE_UB whose payload bytes are fill, END.
    uint64_t record_bytes(size_t bytes, uint8_t fill = 0x5A)
    {
        begin();
        if (bytes > 16)
            add(OP_UPDATE_UB, bytes - 24, fill);
        return end();
    }

  private:
    NVNcommandBuffer object_ = {};
};
