// Programs and render-state objects through the host-function window over guest objects: the
// records' bit layouts and defaults byte for byte, the setters' masking and refusals, and the
// program's stages and serials.
//
// Program cases touch the chosen back end and fatal cases end the process, so they run in
// children.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "tests/support/child.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"

// Most cases fill a guest record with known bytes, call one entry through nvn_call and compare the
// raw bytes or the packed integer with a constant derived from the bit layout. Bytes beyond the
// record hold 0xA5, so a write that runs over is caught too. Entries that print notices or end the
// process run in children, and the parent searches their error output. The main program test
// carries one object from Initialize through accepted and refused shader sets to Finalize, so its
// steps depend on their order: a refusal is judged against the state the last accepted call left.
template <typename T>
static uint64_t value_of(const T &record, size_t bytes)
{
    uint64_t v = 0;
    memcpy(&v, &record, bytes);
    return v;
}

// --- defaults ----------------------------------------------------------------------------------

TEST(NvnRenderState, DefaultsByteForByte)
{
    struct Case {
        const char *entry;
        // The size of the record in bytes. It also decides how much of want counts: on a
        // little-endian host a 4-byte record takes the low half of the constant.
        size_t bytes;
        // The packed default. For blend, 0x481040410 has bits 4, 10, 18, 24, 31 and 34 set; with
        // fields starting at bits 0, 3, 10, 17, 24, 31 and 34 that reads as 0, 2, 1, 2, 1, 1 and
        // 1.
        uint64_t want;
    } cases[] = {
        {"nvnBlendStateSetDefaults", 8, 0x481040410ull},
        {"nvnColorStateSetDefaults", 4, 0x8300},
        {"nvnChannelMaskStateSetDefaults", 4, 0xFFFFFFFF},
        {"nvnPolygonStateSetDefaults", 4, 0x14},
        {"nvnDepthStencilStateSetDefaults", 8, 0x88888C40Aull},
        {"nvnVertexAttribStateSetDefaults", 4, 0},
        {"nvnVertexStreamStateSetDefaults", 8, 0},
    };
    for (const Case &c : cases) {
        uint8_t record[16];
        memset(record, 0xA5, sizeof record);
        nvn_call(c.entry, record);
        // The expected buffer has the same 0xA5 filling behind the record, so one memcmp over 16
        // bytes checks both the value and that nothing was written past its end.
        uint8_t want[16];
        memset(want, 0xA5, sizeof want);
        memcpy(want, &c.want, c.bytes);
        EXPECT_EQ(memcmp(record, want, sizeof record), 0) << c.entry;
    }

    // This record is ten bytes long and does not fit the 64-bit constant of the table, so it is
    // compared as a byte array.
    NVNmultisampleState ms = dirty<NVNmultisampleState>();
    nvn_call("nvnMultisampleStateSetDefaults", &ms);
    const uint8_t want_ms[10] = {1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(ms.bytes_, want_ms, sizeof want_ms), 0);
    EXPECT_EQ(ms.bytes_[10], 0xA5) << "bytes past the record are the game's";
}

// --- setters -----------------------------------------------------------------------------------

// A setter on a record that starts at start, and the value it must leave.
struct SetterCase {
    const char *entry;
    size_t bytes;
    // The record's value before the call. Non-zero starts show that the neighbours of the changed
    // field are kept.
    uint64_t start;
    // The arguments after the record pointer, in order. Every case passes all five, with 0 for
    // those its entry does not take.
    uint64_t x1, x2, x3, x4, x5;
    uint64_t want;
};

TEST(NvnRenderState, SettersPlaceAndMaskTheirFields)
{
    // The values are often too wide on purpose, to show the mask. Blend target 0xF keeps three
    // bits and turns ...410 into ...417; equation 9 becomes 1. Polygon mode 1 replaces the 2 at
    // bit 3, so 0x14 becomes 0x0C, and offset enables 0xF keep three bits at bit 5, giving 0xF4.
    // In a vertex attribute the format takes bits 0 to 7, the offset bits 8 to 26 and the stream
    // bits 27 to 31, so format 0x23 with offset 0x10 gives 0x1023 below the stream.
    const SetterCase cases[] = {
        // blend: fields at 0, 3, 10, 17, 24, 31, 34, masked to 3 and 7 bits
        {"nvnBlendStateSetBlendTarget", 8, 0, 5, 0, 0, 0, 0, 5},
        {"nvnBlendStateSetBlendTarget", 8, 0x481040410ull, 0xF, 0, 0, 0, 0, 0x481040417ull},
        {"nvnBlendStateSetBlendFunc", 8, 0, 0x7F, 0, 0, 0, 0, 0x7Full << 3},
        {"nvnBlendStateSetBlendFunc", 8, 0, 0, 0, 0, 0xFF, 0, 0x7Full << 24},
        {"nvnBlendStateSetBlendFunc", 8, 0, 1, 2, 3, 4, 0,
         1ull << 3 | 2ull << 10 | 3ull << 17 | 4ull << 24},
        {"nvnBlendStateSetBlendEquation", 8, 0x481040410ull, 5, 9, 0, 0, 0,
         0x01040410ull | 5ull << 31 | 1ull << 34},
        // colour: one bit per target, index above 7 ignored
        {"nvnColorStateSetBlendEnable", 4, 0x8300, 3, 1, 0, 0, 0, 0x8308},
        {"nvnColorStateSetBlendEnable", 4, 0x8300, 8, 1, 0, 0, 0, 0x8300},
        {"nvnColorStateSetBlendEnable", 4, 0x83FF, 7, 0, 0, 0, 0, 0x837F},
        // channel mask: only the low byte of each flag counts
        {"nvnChannelMaskStateSetChannelMask", 4, 0xFFFFFFFF, 1, 1, 0, 0, 256, 0xFFFFFF1F},
        {"nvnChannelMaskStateSetChannelMask", 4, 0, 7, 0, 1, 1, 1, 0xE0000000},
        {"nvnChannelMaskStateSetChannelMask", 4, 0xFFFFFFFF, 8, 0, 0, 0, 0, 0xFFFFFFFF},
        // polygon
        {"nvnPolygonStateSetCullFace", 4, 0x14, 7, 0, 0, 0, 0, 0x17},
        {"nvnPolygonStateSetFrontFace", 4, 0x14, 2, 0, 0, 0, 0, 0x10},
        {"nvnPolygonStateSetPolygonMode", 4, 0x14, 1, 0, 0, 0, 0, 0x0C},
        {"nvnPolygonStateSetPolygonOffsetEnables", 4, 0x14, 0xF, 0, 0, 0, 0, 0xF4},
        // depth-stencil
        {"nvnDepthStencilStateSetDepthTestEnable", 8, 0x88888C40Aull, 0x100, 0, 0, 0, 0,
         0x88888C40Aull},
        {"nvnDepthStencilStateSetDepthTestEnable", 8, 0x88888C40Aull, 1, 0, 0, 0, 0,
         0x88888C40Bull},
        {"nvnDepthStencilStateSetDepthWriteEnable", 8, 0x88888C40Aull, 0, 0, 0, 0, 0,
         0x88888C408ull},
        {"nvnDepthStencilStateSetStencilTestEnable", 8, 0, 1, 0, 0, 0, 0, 0x40},
        {"nvnDepthStencilStateSetDepthFunc", 8, 0x88888C40Aull, 0x17, 0, 0, 0, 0, 0x88888C41Eull},
        {"nvnDepthStencilStateSetStencilFunc", 8, 0x88888C40Aull, 3, 1, 0, 0, 0, 0x88888888Aull},
        {"nvnDepthStencilStateSetStencilFunc", 8, 0x88888C40Aull, 2, 1, 0, 0, 0, 0x888888C0Aull},
        {"nvnDepthStencilStateSetStencilFunc", 8, 0, 0, 5, 0, 0, 0, 0},
        {"nvnDepthStencilStateSetStencilOp", 8, 0, 1, 2, 3, 4, 0,
         2ull << 15 | 3ull << 19 | 4ull << 23},
        {"nvnDepthStencilStateSetStencilOp", 8, 0, 2, 2, 3, 0x1F, 0,
         2ull << 27 | 3ull << 31 | 0xFull << 35},
        {"nvnDepthStencilStateSetStencilOp", 8, 0, 3, 1, 1, 1, 0, 0x888888000ull},
        // vertex attribute: the stream kept by SetFormat
        {"nvnVertexAttribStateSetFormat", 4, 0xF8000000, 0x1FF, 0x7FFFF, 0, 0, 0, 0xFFFFFFFF},
        {"nvnVertexAttribStateSetFormat", 4, 0xFFFFFFFF, 0x23, 0x10, 0, 0, 0, 0xF8001023},
        {"nvnVertexAttribStateSetStreamIndex", 4, 0x00001023, 0x3F, 0, 0, 0, 0, 0xF8001023},
        // vertex stream: whole words
        {"nvnVertexStreamStateSetStride", 8, 0, 0x12345678, 0, 0, 0, 0, 0x12345678},
        {"nvnVertexStreamStateSetDivisor", 8, 7, 0x9ABCDEF0, 0, 0, 0, 0, 0x9ABCDEF000000007ull},
    };
    // In the stencil cases the first argument is a mask of faces: bit 0 picks the fields at 7, 15,
    // 19 and 23, bit 1 those at 11, 27, 31 and 35, and 0 changes nothing. Function 1 for both
    // faces thus turns the two 8s in 0x88888C40A into 1s and gives 0x88888888A. Depth function
    // 0x17 is cut to 7 and placed at bit 2, so 0x40A becomes 0x41E.
    for (const SetterCase &c : cases) {
        uint8_t record[16];
        memset(record, 0xA5, sizeof record);
        memcpy(record, &c.start, c.bytes);
        nvn_call(c.entry, record, c.x1, c.x2, c.x3, c.x4, c.x5);
        // Starting from zero matters for the 4-byte records, whose copy fills just the low half of
        // the word.
        uint64_t got = 0;
        memcpy(&got, record, c.bytes);
        EXPECT_EQ(got, c.want) << c.entry << " x1=" << c.x1 << " x2=" << c.x2;
        EXPECT_EQ(record[c.bytes], 0xA5) << c.entry << " wrote past its record";
    }
}

TEST(NvnRenderState, MultisampleSettersStoreTheirBytes)
{
    ChildResult r = run_in_child([] {
        NVNmultisampleState ms = dirty<NVNmultisampleState>();
        nvn_call("nvnMultisampleStateSetDefaults", &ms);
        nvn_call("nvnMultisampleStateSetMultisampleEnable", &ms, 0);
        // Only the low byte of the flag counts, so 0x100 stores 0 like the call before it, and the
        // notice is not printed a second time.
        nvn_call("nvnMultisampleStateSetMultisampleEnable", &ms, 0x100);
        // 0x104 is cut to 4, which is the value the notice names. The 8 that follows replaces it
        // in the record but prints nothing.
        nvn_call("nvnMultisampleStateSetSamples", &ms, 0x104);
        nvn_call("nvnMultisampleStateSetSamples", &ms, 8);
        nvn_call("nvnMultisampleStateSetAlphaToCoverageEnable", &ms, 1);
        nvn_call("nvnMultisampleStateSetSampleLocationsEnable", &ms, 1);
        nvn_call("nvnMultisampleStateSetSampleLocationsEnable", &ms, 1);
        nvn_call("nvnMultisampleStateSetSampleLocations", &ms, 0, 16);
        // Byte 0 is the cleared enable and byte 1 the last sample count. Bytes 2 and 8 come from
        // the two enables set to 1, while byte 3 still holds its default 1. SetSampleLocations
        // leaves no trace in these ten bytes.
        const uint8_t want[10] = {0, 8, 1, 1, 0, 0, 0, 0, 1, 0};
        EXPECT_EQ(memcmp(ms.bytes_, want, sizeof want), 0);
        // The expectation above fails inside the child, so its outcome has to travel to the parent
        // in the exit status.
        exit_with_test_result();
    });
    ASSERT_EQ(r.status, 0) << r.out;
    // Each notice once, the first value it saw.
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("nvn: MultisampleState enable 0: stored, not applied (the replay draws at the "
                    "pass's sample count)"),
              1u);
    EXPECT_EQ(count("nvn: MultisampleState samples 4: stored, not applied (the replay draws at "
                    "the pass's sample count)"),
              1u);
    // Searching without the number catches a notice for any sample count, so this also proves that
    // the later 8 was silent.
    EXPECT_EQ(count("nvn: MultisampleState samples"), 1u);
    EXPECT_EQ(count("nvn: MultisampleState sample locations enable: stored, not applied (the "
                    "standard positions are used)"),
              1u);
    EXPECT_EQ(count("nvn: MultisampleState sample locations: programmable positions not replayed"),
              1u);
}

// The offset has 19 bits in the packed word. 0x7FFFF still fits, as the setter table shows, so
// 0x80000 is the first value refused. -1 must be refused as well and not masked to the largest
// offset, and the message prints it with its sign.
TEST(NvnRenderState, VertexAttribOffsetOutsideThePackedRangeEndsTheProcess)
{
    for (int64_t offset : {(int64_t)0x80000, (int64_t)-1}) {
        ChildResult r = run_in_child([offset] {
            uint32_t va = 0;
            nvn_call("nvnVertexAttribStateSetFormat", &va, 1, (uint64_t)offset);
        });
        EXPECT_EQ(r.status, 70) << offset;
        EXPECT_NE(r.err.find("nvn: vertex attribute offset " + std::to_string(offset) +
                             " outside the packed range"),
                  std::string::npos)
            << r.err;
    }
}

// --- programs ----------------------------------------------------------------------------------

static prog_t *program_of(NVNprogram &p)
{
    // Lays the runtime's record over the guest object. Both names see the same bytes, so the
    // pointer follows later calls and is valid as long as p lives.
    return (prog_t *)&p;
}

TEST(NvnProgram, InitializeSetShadersAndFinalize)
{
    ChildResult r = run_on_null_gpu([] {
        NVNprogram p = dirty<NVNprogram>();
        EXPECT_EQ(nvn_call("nvnProgramInitialize", &p).x[0], 1u);
        prog_t *prog = program_of(p);
        EXPECT_EQ(prog->magic, 0x474F5250u);
        // The record is 112 bytes long, and 108 of them follow the four-byte tag checked above.
        uint8_t zero[108] = {};
        EXPECT_EQ(memcmp((uint8_t *)&p + 4, zero, sizeof zero), 0);
        EXPECT_EQ(p.rest_[112 - 4], 0xA5) << "bytes past prog_t are the game's";

        // No stages and no array: accepted, with a serial.
        EXPECT_EQ(nvn_call("nvnProgramSetShaders", &p, 0, 0).x[0], 1u);
        EXPECT_EQ(prog->nstage, 0u);
        uint64_t first = prog->serial;
        // A serial of 0 is what Finalize leaves behind, so an accepted set must give another value
        // even when it has no stages.
        EXPECT_NE(first, 0u);

        NVNshaderData stages[2] = {{0x1000, 0x2000}, {0x3000, 0x4000}};
        EXPECT_EQ(nvn_call("nvnProgramSetShaders", &p, 2, (uint64_t)(uintptr_t)stages).x[0], 1u);
        EXPECT_EQ(prog->nstage, 2u);
        EXPECT_EQ(memcmp(prog->sd, stages, sizeof stages), 0);
        uint64_t second = prog->serial;
        // Each accepted set gets a larger serial, even on the same object, so a changed program
        // can be told from its earlier state.
        EXPECT_GT(second, first);

        // Refusals leave stages and serial alone.
        NVNshaderData seven[7] = {};
        // Three refusals: too many stages with a valid array, one stage with a null array, and a
        // count of 0xFFFFFFFF. A null array is accepted only together with a count of 0, as above.
        EXPECT_EQ(nvn_call("nvnProgramSetShaders", &p, 7, (uint64_t)(uintptr_t)seven).x[0], 0u);
        EXPECT_EQ(nvn_call("nvnProgramSetShaders", &p, 1, 0).x[0], 0u);
        EXPECT_EQ(nvn_call("nvnProgramSetShaders", &p, (uint32_t)-1, 0).x[0], 0u);
        EXPECT_EQ(prog->nstage, 2u);
        EXPECT_EQ(prog->serial, second);
        EXPECT_EQ(prog->sd[0].data, 0x1000u);

        // The extended entry takes 24-byte elements with a third word, where the plain entry takes
        // 16-byte pairs. The stored stage keeps just the first two words.
        struct {
            uint64_t data, control, reserved;
        } ext[1] = {{0x5000, 0x6000, 0}};
        EXPECT_EQ(nvn_call("nvnProgramSetShadersExt", &p, 1, (uint64_t)(uintptr_t)ext).x[0], 1u);
        EXPECT_EQ(prog->nstage, 1u);
        EXPECT_EQ(prog->sd[0].data, 0x5000u);
        EXPECT_EQ(prog->sd[0].control, 0x6000u);
        // The second stage of the earlier set is still in the array after nstage dropped to 1, so
        // a reader has to stop at nstage.
        EXPECT_EQ(prog->sd[1].data, 0x3000u) << "entries beyond nstage are left";
        EXPECT_GT(prog->serial, second);
        EXPECT_EQ(nvn_call("nvnProgramSetShadersExt", &p, 7, (uint64_t)(uintptr_t)ext).x[0], 0u);

        nvn_call("nvnProgramFinalize", &p);
        EXPECT_EQ(prog->magic, 0u);
        EXPECT_EQ(prog->serial, 0u);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The text stops before the address, because the array lies on the child's stack. The null
    // case below can be matched in full, since glibc prints a null pointer as (nil).
    EXPECT_NE(r.err.find("nvn: ProgramSetShaders with 7 stages at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nvn: ProgramSetShaders with 1 stages at (nil)"), std::string::npos);
    EXPECT_NE(r.err.find("nvn: ProgramSetShadersExt with 7 stages at "), std::string::npos);
}

TEST(NvnProgram, ExtendedRecordWithAReservedWordEndsTheProcess)
{
    ChildResult r = run_on_null_gpu([] {
        NVNprogram p = dirty<NVNprogram>();
        nvn_call("nvnProgramInitialize", &p);
        struct {
            // Stage 0 is in order and stage 1 carries 0x99 in its third word. The check therefore
            // has to go through all stages, and the message counts them from zero.
            uint64_t data, control, reserved;
        } ext[2] = {{1, 2, 0}, {3, 4, 0x99}};
        nvn_call("nvnProgramSetShadersExt", &p, 2, (uint64_t)(uintptr_t)ext);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("nvn: ProgramSetShadersExt: unknown non-zero field 0x99 in stage 1"),
              std::string::npos)
        << r.err;
}
