// Op streams for tests, written record by record the way the command buffers write them: each
// record is its header and payload, zero-padded to whole 8-byte words.
#pragma once

#include <stdint.h>
#include <string.h>
#include <vector>

#include "runtime/nvn_ops.h"

class OpStream
{
  public:
    // A record carrying len bytes of payload.
    OpStream &add_bytes(uint32_t op, const void *payload, size_t len)
    {
        size_t at = bytes_;
        uint32_t size = op_rec_size(len);
        bytes_ += size;
        words_.resize(bytes_ / 8, 0);
        op_hdr h = {op, size};
        memcpy(data() + at, &h, sizeof h);
        if (len)
            memcpy(data() + at + sizeof h, payload, len);
        return *this;
    }

    template <typename Payload>
    OpStream &add(uint32_t op, const Payload &payload)
    {
        return add_bytes(op, &payload, sizeof payload);
    }

    OpStream &add(uint32_t op) { return add_bytes(op, nullptr, 0); }

    uint8_t *data() { return (uint8_t *)words_.data(); }
    const uint8_t *data() const { return (const uint8_t *)words_.data(); }
    size_t bytes() const { return bytes_; }
    // The stream as a command handle: the host address of its first record.
    uint64_t handle() const { return (uint64_t)(uintptr_t)data(); }

  private:
    std::vector<uint64_t> words_; // keeps the stream 8-byte aligned
    size_t bytes_ = 0;
};

// A recording that holds the given payload as its one op: BEGIN, the op, END.
template <typename Payload>
OpStream one_op(uint32_t op, const Payload &payload)
{
    OpStream s;
    s.add(OP_BEGIN).add(op, payload).add(OP_END);
    return s;
}
