// The op stream's names, record sizes and the check of finished recordings.
#include <stdio.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn_api.h"
#include "tests/support/child.h"
#include "tests/support/op_stream.h"

TEST(NvnOpName, NamesEveryOpAndQuestionMarksTheRest)
{
    // The position in the table is the op number, so the order must match the op enum: END is 0,
    // JUMP 1, BEGIN 2, CALL 3, and ALPHA_REF comes last at 49.
    const char *names[] = {
        "END",           "JUMP",           "BEGIN",         "CALL",
        "SIGNAL_EVENT",  "REPORT_COUNTER", "COPY_B2B",      "UPDATE_UB",
        "SET_RT",        "CLEAR_COLOR",    "CLEAR_DS",      "VIEWPORTS",
        "SCISSOR",       "DEPTH_RANGE",    "BIND_PROGRAM",  "BIND_STATE",
        "BIND_VATTR",    "BIND_VSTREAM",   "BIND_VBUF",     "BIND_UBO",
        "BIND_SSBO",     "BIND_TEX",       "BIND_SAMP",     "STENCIL",
        "POLY_OFFSET",   "DRAW",           "DRAW_IDX",      "DISPATCH",
        "BARRIER",       "SET_TEX_POOL",   "SET_SAMP_POOL", "COPY_B2T",
        "COPY_STRIDE",   "BLEND_COLOR",    "COPY_T2B",      "BIND_IMG",
        "COPY_T2T",      "RESET_COUNTER",  "CLEAR_TEX",     "DEPTH_CLAMP",
        "RENDER_ENABLE", "RASTER_DISCARD", "RENDER_COND",   "PRIM_RESTART",
        "DRAW_IDX_IND",  "DISPATCH_IND",   "CLEAR_BUF",     "XFB_BIND",
        "XFB_ACTIVE",    "ALPHA_REF",
    };
    // A new op needs a new entry in the table, a higher bound here, and a new first unknown number
    // both below and in the "op 50" case of the malformed recordings.
    for (uint32_t op = 0; op < 50; op++)
        EXPECT_STREQ(nvn_op_name(op), names[op]) << "op " << op;
    // The loop compares plain numbers; this ties the end of the table to the enum constant, so an
    // op inserted before it shows up here.
    EXPECT_STREQ(nvn_op_name(OP_ALPHA_REF), "ALPHA_REF");
    EXPECT_STREQ(nvn_op_name(50), "?");
    // As a signed number this would be -1, which passes a check for "less than 50" and would index
    // in front of a name table.
    EXPECT_STREQ(nvn_op_name(0xFFFFFFFFu), "?");
}

// A record is its 8-byte header plus the payload, rounded up to a multiple of 8. UPDATE_UB has 16
// bytes ahead of its data, so 8 data bytes give 8 + 16 + 8 = 32 exactly, and a ninth gives 33,
// which rounds to 40.
TEST(NvnOpRecord, VariableRecordsRoundTheirPayloadUpToWords)
{
    struct Case {
        const char *what;
        // Counts the fixed fields ahead of the array and the elements in use, but not the record
        // header.
        size_t payload;
        // Whole size of the record, header included, as it stands in the header's size field.
        uint32_t record;
    } cases[] = {
        {"UPDATE_UB of 1 byte", offsetof(p_update_ub, data) + 1, 32},
        {"UPDATE_UB of 8 bytes", offsetof(p_update_ub, data) + 8, 32},
        {"UPDATE_UB of 9 bytes", offsetof(p_update_ub, data) + 9, 40},
        {"BIND_VATTR of 0", offsetof(p_bind_vattr, st), 16},
        {"BIND_VATTR of 1", offsetof(p_bind_vattr, st) + 4, 24},
        {"BIND_VATTR of 2", offsetof(p_bind_vattr, st) + 8, 24},
        {"BIND_VATTR of 3", offsetof(p_bind_vattr, st) + 12, 32},
        {"BIND_VSTREAM of 3", offsetof(p_bind_vstream, st) + 3 * sizeof(vs_st), 40},
        {"BIND_VBUF of 2", offsetof(p_bind_vbuf, r) + 2 * sizeof(NVNbufferRange), 48},
        {"BIND_TEX of 0", offsetof(p_bind_handles, h), 32},
        {"BIND_TEX of 32", offsetof(p_bind_handles, h) + 32 * 8, 288},
    };
    for (const Case &c : cases)
        EXPECT_EQ(op_rec_size(c.payload), c.record) << c.what;
}

// --- well-formed recordings ------------------------------------------------------------------

TEST(NvnStreamCheck, EmptyRecordingIsBeginAndEnd)
{
    OpStream s;
    s.add(OP_BEGIN).add(OP_END);
    ASSERT_EQ(s.bytes(), 16u);
    NvnStreamCheck c = nvn_stream_check(s.data(), s.bytes());
    EXPECT_EQ(c.verdict, NVN_STREAM_OK);
    // For an accepted stream the offset is the full length: the check has walked past the END and
    // found nothing behind it.
    EXPECT_EQ(c.at, 16u);
}

TEST(NvnStreamCheck, AcceptsEveryRecordedOp)
{
    // One record of each op a recording may hold, with payloads of assorted lengths.
    uint8_t zeros[sizeof(p_bind_handles)] = {};
    OpStream s;
    s.add(OP_BEGIN);
    // Starts at SIGNAL_EVENT because the four ops below it are END, JUMP, BEGIN and CALL: BEGIN
    // and END only frame a recording, and JUMP and CALL are refused in one. The modulo keeps the
    // length below the size of the zero array. All-zero payloads pass, since the check looks at
    // the framing of records and not at their contents.
    for (uint32_t op = OP_SIGNAL_EVENT; op < OP_COUNT_; op++)
        s.add_bytes(op, zeros, (op * 12) % sizeof zeros);
    s.add(OP_END);
    NvnStreamCheck c = nvn_stream_check(s.data(), s.bytes());
    EXPECT_EQ(c.verdict, NVN_STREAM_OK);
    EXPECT_EQ(c.at, s.bytes());
}

// --- malformed recordings --------------------------------------------------------------------

// A stream given as 32-bit words, checked from a byte offset into them (to misalign it).
struct BadCase {
    const char *what;
    std::vector<uint32_t> words;
    int verdict;
    // Offset of the refused record, or, for trailing bytes, the offset just past the END.
    size_t at;
    // Header fields reported with the verdict. A field the stream is too short to hold is reported
    // as 0: a header cut after its op gives that op with size 0, and a missing header gives 0 for
    // both. For trailing bytes they are those of the END.
    uint32_t op, size;
    // Bytes to skip at the front of the copied words; 4 puts the stream on an address that is not
    // a multiple of 8.
    size_t shift = 0;
};

TEST(NvnStreamCheck, RejectsMalformedRecordings)
{
    // The offsets follow from the 8-byte BEGIN. In "record runs past the end" the DRAW at 8 claims
    // 32 bytes and would end at 40, but the stream has only 32, so the DRAW is refused before the
    // END is reached.
    const BadCase cases[] = {
        {"no bytes at all", {}, NVN_STREAM_BAD_RECORD, 0, 0, 0},
        {"first record END", {OP_END, 8}, NVN_STREAM_BAD_RECORD, 0, OP_END, 8},
        {"first record DRAW", {OP_DRAW, 8, OP_END, 8}, NVN_STREAM_BAD_RECORD, 0, OP_DRAW, 8},
        {"no END", {OP_BEGIN, 8, OP_BARRIER, 16, 0, 0}, NVN_STREAM_BAD_RECORD, 24, 0, 0},
        {"header cut short", {OP_BEGIN, 8, OP_BARRIER}, NVN_STREAM_BAD_RECORD, 8, OP_BARRIER, 0},
        {"END header cut short", {OP_BEGIN, 8, OP_END}, NVN_STREAM_BAD_RECORD, 8, OP_END, 0},
        {"record runs past the end",
         {OP_BEGIN, 8, OP_DRAW, 32, 0, 0, OP_END, 8},
         NVN_STREAM_BAD_RECORD,
         8,
         OP_DRAW,
         32},
        {"size 0", {OP_BEGIN, 8, OP_DRAW, 0, OP_END, 8}, NVN_STREAM_BAD_RECORD, 8, OP_DRAW, 0},
        {"size 4", {OP_BEGIN, 8, OP_DRAW, 4, OP_END, 8}, NVN_STREAM_BAD_RECORD, 8, OP_DRAW, 4},
        {"size 12 misaligns what follows",
         {OP_BEGIN, 8, OP_DEPTH_CLAMP, 12, 0, OP_END, 8},
         NVN_STREAM_BAD_RECORD,
         8,
         OP_DEPTH_CLAMP,
         12},
        {"BEGIN of 7 bytes", {OP_BEGIN, 7, OP_END, 8}, NVN_STREAM_BAD_RECORD, 0, OP_BEGIN, 7},
        {"op 50", {OP_BEGIN, 8, 50, 8, OP_END, 8}, NVN_STREAM_BAD_RECORD, 8, 50, 8},
        {"op 0xFFFFFFFF",
         {OP_BEGIN, 8, 0xFFFFFFFFu, 8, OP_END, 8},
         NVN_STREAM_BAD_RECORD,
         8,
         0xFFFFFFFFu,
         8},
        {"JUMP",
         {OP_BEGIN, 8, OP_JUMP, 16, 8, 0, OP_END, 8},
         NVN_STREAM_BAD_RECORD,
         8,
         OP_JUMP,
         16},
        {"CALL",
         {OP_BEGIN, 8, OP_CALL, 16, 8, 0, OP_END, 8},
         NVN_STREAM_BAD_RECORD,
         8,
         OP_CALL,
         16},
        {"bytes after the END",
         {OP_BEGIN, 8, OP_END, 8, OP_BEGIN, 8},
         NVN_STREAM_TRAILING_BYTES,
         16,
         OP_END,
         8},
        {"a second END",
         {OP_BEGIN, 8, OP_END, 8, OP_END, 8},
         NVN_STREAM_TRAILING_BYTES,
         16,
         OP_END,
         8},
        {"half a word after the END",
         {OP_BEGIN, 8, OP_END, 8, 0},
         NVN_STREAM_TRAILING_BYTES,
         16,
         OP_END,
         8},
        {"stream not 8-byte aligned",
         {0, OP_BEGIN, 8, OP_END, 8},
         NVN_STREAM_BAD_RECORD,
         0,
         OP_BEGIN,
         8,
         4},
    };
    for (const BadCase &c : cases) {
        // Exactly the stream's bytes on the heap, so that the sanitizers catch a read past them.
        std::vector<uint8_t> store(c.words.size() * 4);
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!store.empty())
            memcpy(store.data(), c.words.data(), store.size());
        const uint8_t *stream = store.data() + c.shift;
        // The skipped bytes do not belong to the stream: the misaligned case stores 20 bytes and
        // checks 16, a BEGIN and an END that would pass at an aligned address.
        size_t bytes = store.size() - c.shift;
        NvnStreamCheck r = nvn_stream_check(stream, bytes);
        EXPECT_EQ(r.verdict, c.verdict) << c.what;
        EXPECT_EQ(r.at, c.at) << c.what;
        EXPECT_EQ(r.op, c.op) << c.what;
        EXPECT_EQ(r.size, c.size) << c.what;
    }
}

// --- the end of a recording ------------------------------------------------------------------

static std::string format_pointer(const void *p)
{
    // Room for "0x", 16 hex digits and the terminator. The text must match what the message prints
    // for the same pointer, hence the same %p.
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

TEST(NvnStreamValidate, WellFormedRecordingPasses)
{
    OpStream s;
    s.add(OP_BEGIN).add(OP_DRAW, p_draw{4, 0, 3, 0, 1}).add(OP_END);
    // Success is silent: the child must exit normally and leave nothing on standard error.
    ChildResult r = run_in_child([&] { nvn_stream_validate(s.data(), s.bytes()); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(NvnStreamValidate, CorruptRecordEndsTheProcessNamingIt)
{
    OpStream s;
    s.add(OP_BEGIN).add(OP_JUMP, p_jump{0}).add(OP_END);
    // The stream is built before the child starts, so its address is the same in both processes
    // and the parent can work out the expected message itself.
    ChildResult r = run_in_child([&] { nvn_stream_validate(s.data(), s.bytes()); });
    EXPECT_EQ(r.status, 70);
    // A corrupt record is named by its own address, here 8 bytes in, behind the BEGIN. Size 16 is
    // the header plus the 8-byte jump payload: the record is well formed, and only its op is
    // refused.
    EXPECT_EQ(r.err, "FATAL: nvn: corrupt recording at " + format_pointer(s.data() + 8) +
                         " (op 1 size 16)\n");
}

TEST(NvnStreamValidate, EarlyEndEndsTheProcessWithTheOffsets)
{
    OpStream s;
    s.add(OP_BEGIN).add(OP_END).add(OP_BARRIER, p_barrier{1, 0});
    ChildResult r = run_in_child([&] { nvn_stream_validate(s.data(), s.bytes()); });
    EXPECT_EQ(r.status, 70);
    // Here the address is the start of the stream, and the offsets tell the rest: BEGIN and END
    // take 16 bytes, and the BARRIER behind them another 16, which makes 32.
    EXPECT_EQ(r.err,
              "FATAL: nvn: recording at " + format_pointer(s.data()) + " ends at 16 of 32 bytes\n");
}
