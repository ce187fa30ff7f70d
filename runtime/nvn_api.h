// Functions of the NVN front end that other modules call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn_obj.h"

// ---------------------------------------------------------------------------------------------
// The op stream (runtime/nvn_api_cmd)
// ---------------------------------------------------------------------------------------------

// The op's name without its "OP_" prefix ("END", "JUMP", ... "ALPHA_REF"); "?" above the last.
// The texts live as long as the process.
const char *nvn_op_name(uint32_t op);

enum {
    NVN_STREAM_OK = 0,
    NVN_STREAM_BAD_RECORD = 1,     // a record that no recording may hold, at `at`
    NVN_STREAM_TRAILING_BYTES = 2, // the OP_END ends at `at`, before the end of the bytes
};

// The verdict on a finished recording.
typedef struct NvnStreamCheck {
    int verdict; // NVN_STREAM_
    size_t at;   // offset of the bad record, or just after the OP_END
    // The bad record's header as it stands; header bytes past the end of the stream read as 0.
    uint32_t op, size;
} NvnStreamCheck;

// Checks a finished recording of the given length: it starts 8-byte aligned with an OP_BEGIN,
// and every record up to the first OP_END has a size of at least 8 and a multiple of 8, ends
// within the bytes and is neither OP_JUMP nor OP_CALL (recordings never hold them); the OP_END
// ends the bytes.
NvnStreamCheck nvn_stream_check(const void *stream, size_t bytes);
// The same check for a recording just ended: anything but a well-formed stream ends the process.
void nvn_stream_validate(const void *stream, size_t bytes);
