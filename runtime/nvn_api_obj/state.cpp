// Programs and render-state objects: a program names the guest shader code of each stage; a
// state object is a small packed record the game builds once and binds often, which the op stream
// copies unchanged.
#include <string.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_args.h"
#include "runtime/trace.h"

// The entry points below write these records straight into memory the game allocated for its own
// objects, so a record that outgrew the object would overwrite whatever the game keeps behind it.
// Arguments arrive in the guest's x registers, with the object in x0, and an entry point that
// returns a result puts it back in x0 last.
static_assert(sizeof(prog_t) <= sizeof(NVNprogram) && sizeof(ms_st) <= sizeof(NVNmultisampleState),
              "the records fit the game's objects");

// --- programs ----------------------------------------------------------------------------------

void nvnp_nvnProgramInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnProgramInitialize");
    prog_t *p = nvn_object<prog_t>(cpu);
    // The game's memory may hold anything before this. Zeroing it makes serial 0, which
    // program_drop reads as nothing to release, so the first set of shaders does not ask the back
    // end to free something it never built.
    memset(p, 0, sizeof *p);
    p->magic = NVN_TAG_PROGRAM;
    cpu->x[0] = 1;
}

// Drops what the back end built for the program's current shaders.
static void program_drop(prog_t *p)
{
    // A non-zero serial means shaders have been set since the last drop. The back end is called
    // while the record still holds the old stages and serial; clearing the serial afterwards turns
    // a second drop into a no-op.
    if (p->serial)
        gfx_backend()->program_release(p);
    p->serial = 0;
}

void nvnp_nvnProgramFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnProgramFinalize");
    prog_t *p = nvn_object<prog_t>(cpu);
    // The release comes before the tag is cleared, so the back end still sees a tagged program.
    program_drop(p);
    p->magic = 0;
}

// Bounds both the count accepted by stages_valid and the stack array in nvnProgramSetShadersExt,
// so the check has to run before that array is filled.
enum { PROGRAM_STAGES = 6 };

// Sets the program's stages from count records already checked; the core is released meanwhile
// because the back end may wait for work that uses the old shaders.
static void program_set(prog_t *p, int count, const NVNshaderData *stages)
{
    uint64_t token = kern_core_away();
    // The old shaders have to be dropped before nstage and the stage array are overwritten, since
    // the release works from this same record.
    program_drop(p);
    p->nstage = (uint32_t)count;
    if (count) // an empty set may come without an array
        memcpy(p->sd, stages, (size_t)count * sizeof *stages);
    // Each set gets a fresh serial, even an empty one, so new contents at the same address can be
    // told from the old. When the count falls from 5 to 2, entries 2 to 4 keep their old data and
    // nstage tells how many are valid.
    p->serial = nvn_new_serial();
    kern_core_back(&token);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: ProgramSetShaders %p n=%d data0=%#llx", (void *)p, count,
               (unsigned long long)(count ? stages[0].data : 0));
}

// 1 when count stages at the address can be set; else logs the refusal under the entry's name.
static int stages_valid(const char *entry, int64_t count, uint64_t at)
{
    // A null array is accepted just for a count of zero; a negative count or one above six is
    // refused whatever the address.
    if (count >= 0 && count <= PROGRAM_STAGES && (at || count == 0))
        return 1;
    rt_log("nvn: %s with %d stages at %p", entry, (int)count, (void *)(uintptr_t)at);
    return 0;
}

void nvnp_nvnProgramSetShaders(Cpu *cpu)
{
    NVN_CALLED("nvnProgramSetShaders");
    // The cast keeps the low 32 bits and their sign: 0xFFFFFFFF becomes -1 and is refused as
    // negative.
    int64_t count = (int32_t)cpu->x[1];
    if (!stages_valid("ProgramSetShaders", count, cpu->x[2])) {
        cpu->x[0] = 0;
        return;
    }
    // The program address is taken from x0 here, before the result replaces it. A refused call
    // returns 0 and leaves the program with its earlier shaders.
    program_set(nvn_object<prog_t>(cpu), (int)count, (const NVNshaderData *)(uintptr_t)cpu->x[2]);
    cpu->x[0] = 1;
}

// The extended stage record: a shader and a word that must be zero.
typedef struct shader_ext {
    // Read directly from the game's array, so the three 64-bit words and their order are a fixed
    // layout with a stride of 24 bytes.
    uint64_t data, control, reserved;
} shader_ext;

void nvnp_nvnProgramSetShadersExt(Cpu *cpu)
{
    NVN_CALLED("nvnProgramSetShadersExt");
    int64_t count = (int32_t)cpu->x[1];
    if (!stages_valid("ProgramSetShadersExt", count, cpu->x[2])) {
        cpu->x[0] = 0;
        return;
    }
    const shader_ext *ext = (const shader_ext *)(uintptr_t)cpu->x[2];
    // The stages are rewritten in the plain form so that both entry points share program_set. It
    // copies them into the program, so a stack array is enough.
    NVNshaderData stages[PROGRAM_STAGES];
    for (int i = 0; i < count; i++) {
        // Stops the process rather than ignoring a field whose meaning is unknown. The loop runs
        // before program_set, so nothing has been changed by then.
        if (ext[i].reserved)
            rt_fatal("nvn: ProgramSetShadersExt: unknown non-zero field %#llx in stage %d",
                     (unsigned long long)ext[i].reserved, i);
        stages[i] = {ext[i].data, ext[i].control};
    }
    program_set(nvn_object<prog_t>(cpu), (int)count, stages);
    cpu->x[0] = 1;
}

// --- blend state -------------------------------------------------------------------------------

void nvnp_nvnBlendStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetDefaults");
    // The 8 is the record's size in bytes. Blend and depth-stencil records take 8, while colour,
    // channel-mask, polygon and vertex attribute records take 4; each access to a record must use
    // the same size.
    nvn_record_put(cpu, 8, BLEND_ST_DEFAULT);
}

void nvnp_nvnBlendStateSetBlendTarget(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendTarget");
    nvn_field_put(cpu, 8, BLEND_TARGET, 3, cpu->x[1]);
}

void nvnp_nvnBlendStateSetBlendFunc(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendFunc");
    // The record is read once, four 7-bit factors are replaced in the local copy, and it is
    // written back once, so the target and equations set earlier are kept.
    uint64_t v = nvn_record_get(cpu, 8);
    v = nvn_with_field(v, BLEND_SRC_RGB, 7, cpu->x[1]);
    v = nvn_with_field(v, BLEND_DST_RGB, 7, cpu->x[2]);
    v = nvn_with_field(v, BLEND_SRC_A, 7, cpu->x[3]);
    v = nvn_with_field(v, BLEND_DST_A, 7, cpu->x[4]);
    nvn_record_put(cpu, 8, v);
}

void nvnp_nvnBlendStateSetBlendEquation(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendEquation");
    uint64_t v = nvn_record_get(cpu, 8);
    v = nvn_with_field(v, BLEND_EQ_RGB, 3, cpu->x[1]);
    v = nvn_with_field(v, BLEND_EQ_A, 3, cpu->x[2]);
    nvn_record_put(cpu, 8, v);
}

// --- colour and channel-mask state ---------------------------------------------------------------

enum { COLOR_TARGETS = 8 };

void nvnp_nvnColorStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetDefaults");
    nvn_record_put(cpu, 4, COLOR_ST_DEFAULT);
}

void nvnp_nvnColorStateSetBlendEnable(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetBlendEnable");
    // Seen as unsigned, a negative index such as -1 becomes 4294967295 and fails the range test
    // along with 8 and above. Such calls are ignored without a log; otherwise the bit would land
    // outside the enables of the eight targets.
    uint64_t target = (uint32_t)cpu->x[1];
    if (target < COLOR_TARGETS)
        nvn_field_put(cpu, 4, COLOR_BLEND_EN + (int)target, 1, (uint8_t)cpu->x[2] != 0);
}

void nvnp_nvnChannelMaskStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnChannelMaskStateSetDefaults");
    nvn_record_put(cpu, 4, CHMASK_ST_DEFAULT);
}

void nvnp_nvnChannelMaskStateSetChannelMask(Cpu *cpu)
{
    NVN_CALLED("nvnChannelMaskStateSetChannelMask");
    uint64_t target = (uint32_t)cpu->x[1];
    if (target >= COLOR_TARGETS)
        return;
    // Each target owns four bits, so eight targets fill the 32-bit record. For target 2 with x2 to
    // x5 holding 1, 1, 0, 1, the loop gives 1 + 2 + 8 = 11, which goes into bits 8 to 11.
    uint64_t bits = 0;
    for (int c = 0; c < 4; c++)
        bits |= (uint64_t)((uint8_t)cpu->x[2 + c] != 0) << c;
    nvn_field_put(cpu, 4, 4 * (int)target, 4, bits);
}

// --- multisample state ---------------------------------------------------------------------------

void nvnp_nvnMultisampleStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetDefaults");
    ms_st *m = nvn_object<ms_st>(cpu);
    // Sample count, alpha to coverage and sample locations start at zero; just the two flags set
    // below start on.
    memset(m, 0, sizeof *m);
    m->enable = 1;
    m->a2c_dither = 1;
}

void nvnp_nvnMultisampleStateSetMultisampleEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetMultisampleEnable");
    uint8_t on = (uint8_t)cpu->x[1];
    if (!on)
        RT_LOG_ONCE("nvn: MultisampleState enable 0: stored, not applied (the replay draws at the "
                    "pass's sample count)");
    nvn_object<ms_st>(cpu)->enable = on;
}

void nvnp_nvnMultisampleStateSetSamples(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetSamples");
    uint8_t samples = (uint8_t)cpu->x[1];
    // Counts 0 and 1 pass quietly. The message appears once, so it reports the first larger count
    // and not later ones.
    if (samples >= 2)
        RT_LOG_ONCE("nvn: MultisampleState samples %u: stored, not applied (the replay draws at "
                    "the pass's sample count)",
                    (unsigned)samples);
    nvn_object<ms_st>(cpu)->samples = samples;
}

void nvnp_nvnMultisampleStateSetAlphaToCoverageEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetAlphaToCoverageEnable");
    nvn_object<ms_st>(cpu)->a2c = (uint8_t)cpu->x[1];
}

void nvnp_nvnMultisampleStateSetSampleLocationsEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetSampleLocationsEnable");
    uint8_t on = (uint8_t)cpu->x[1];
    if (on)
        RT_LOG_ONCE("nvn: MultisampleState sample locations enable: stored, not applied (the "
                    "standard positions are used)");
    nvn_object<ms_st>(cpu)->sl_en = on;
}

void nvnp_nvnMultisampleStateSetSampleLocations(Cpu *)
{
    NVN_CALLED("nvnMultisampleStateSetSampleLocations");
    RT_LOG_ONCE("nvn: MultisampleState sample locations: programmable positions not replayed");
}

// --- polygon state -----------------------------------------------------------------------------

void nvnp_nvnPolygonStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetDefaults");
    nvn_record_put(cpu, 4, POLY_ST_DEFAULT);
}

void nvnp_nvnPolygonStateSetCullFace(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetCullFace");
    nvn_field_put(cpu, 4, POLY_CULL, 2, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetFrontFace(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetFrontFace");
    nvn_field_put(cpu, 4, POLY_FRONT, 1, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetPolygonMode(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetPolygonMode");
    nvn_field_put(cpu, 4, POLY_MODE, 2, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetPolygonOffsetEnables(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetPolygonOffsetEnables");
    // The three enables are replaced as one group, so a bit left clear in x1 turns off an enable
    // set by an earlier call.
    nvn_field_put(cpu, 4, POLY_OFFSET_EN, 3, cpu->x[1]);
}

// --- depth-stencil state -------------------------------------------------------------------------

enum { STENCIL_FRONT = 1, STENCIL_BACK = 2 };

void nvnp_nvnDepthStencilStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDefaults");
    nvn_record_put(cpu, 8, DS_ST_DEFAULT);
}

void nvnp_nvnDepthStencilStateSetDepthTestEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthTestEnable");
    // Any non-zero low byte becomes 1 first, because the field is one bit wide and a raw 2 has its
    // lowest bit clear.
    nvn_field_put(cpu, 8, DS_DT, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetDepthWriteEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthWriteEnable");
    nvn_field_put(cpu, 8, DS_DW, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetStencilTestEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilTestEnable");
    nvn_field_put(cpu, 8, DS_ST, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetDepthFunc(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthFunc");
    nvn_field_put(cpu, 8, DS_DF, 4, cpu->x[1]);
}

void nvnp_nvnDepthStencilStateSetStencilFunc(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilFunc");
    // x1 is a mask of faces: 1 changes the front, 2 the back, 3 both. With neither bit set the
    // record is written back unchanged.
    uint64_t faces = cpu->x[1], v = nvn_record_get(cpu, 8);
    if (faces & STENCIL_FRONT)
        v = nvn_with_field(v, DS_SF_F, 4, cpu->x[2]);
    if (faces & STENCIL_BACK)
        v = nvn_with_field(v, DS_SF_B, 4, cpu->x[2]);
    nvn_record_put(cpu, 8, v);
}

// The three operations of one face from their first bit: fail, depth fail, depth pass.
static uint64_t with_stencil_ops(uint64_t v, int lo, const Cpu *cpu)
{
    // Relies on the three 4-bit fields of a face lying next to each other: x2 goes to lo, x3 to lo
    // + 4 and x4 to lo + 8.
    for (int i = 0; i < 3; i++)
        v = nvn_with_field(v, lo + 4 * i, 4, cpu->x[2 + i]);
    return v;
}

void nvnp_nvnDepthStencilStateSetStencilOp(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilOp");
    uint64_t faces = cpu->x[1], v = nvn_record_get(cpu, 8);
    // Both faces take their operations from the same registers, so giving them different ones
    // needs two calls, each with a single face bit; the other face's fields are kept.
    if (faces & STENCIL_FRONT)
        v = with_stencil_ops(v, DS_FAIL_F, cpu);
    if (faces & STENCIL_BACK)
        v = with_stencil_ops(v, DS_FAIL_B, cpu);
    nvn_record_put(cpu, 8, v);
}

// --- vertex attribute and stream state -----------------------------------------------------------

void nvnp_nvnVertexAttribStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetDefaults");
    nvn_record_put(cpu, 4, 0);
}

void nvnp_nvnVertexAttribStateSetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetFormat");
    int64_t offset = (int64_t)cpu->x[2];
    // The offset is tested as a signed 64-bit value, so negative ones are caught too. Cutting it
    // to the 19-bit field instead would make the attribute read from the wrong place.
    if (offset < 0 || offset > VA_OFFSET_MAX)
        rt_fatal("nvn: vertex attribute offset %lld outside the packed range", (long long)offset);
    uint64_t v = nvn_record_get(cpu, 4);
    // Format, offset and stream index take 8, 19 and 5 bits, which use up the 32-bit record, so
    // widening one means narrowing another. The stream index is not touched here.
    v = nvn_with_field(v, VA_FMT, 8, cpu->x[1]);
    v = nvn_with_field(v, VA_OFFSET, 19, (uint64_t)offset);
    nvn_record_put(cpu, 4, v);
}

void nvnp_nvnVertexAttribStateSetStreamIndex(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetStreamIndex");
    nvn_field_put(cpu, 4, VA_STREAM, 5, cpu->x[1]);
}

// Unlike the packed states above, this record has plain members, so the setters store straight
// into it. Defaults zero both stride and divisor and so must come before the setters.
void nvnp_nvnVertexStreamStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetDefaults");
    *nvn_object<vs_st>(cpu) = {};
}

void nvnp_nvnVertexStreamStateSetStride(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetStride");
    nvn_object<vs_st>(cpu)->stride = (uint32_t)cpu->x[1];
}

void nvnp_nvnVertexStreamStateSetDivisor(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetDivisor");
    nvn_object<vs_st>(cpu)->divisor = (uint32_t)cpu->x[1];
}
