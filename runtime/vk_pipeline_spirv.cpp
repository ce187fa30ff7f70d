// SPIR-V rewrites the pipeline module makes before a translated stage becomes part of a
// pipeline, the table of vertex output unions that drives the added outputs, subgroup size
// pinning, and shader module creation. Every rewrite works on a copy and gives NULL when it
// cannot be applied, leaving the caller the words as the translator wrote them.
#include <stdlib.h>
#include <string.h>

#include "runtime/host.h"
#include "runtime/vk_pipeline_internal.h"

// Opcodes, decorations and storage classes the walks look for.
enum : uint32_t {
    // These numbers are fixed by SPIR-V and its extensions. Opcodes, decorations, built-ins,
    // storage classes and capabilities are separate number spaces, so equal values such as
    // BUILTIN_CLIP and STORAGE_OUTPUT do not clash.
    OP_MEMBER_NAME = 6,
    OP_EXTENSION = 10,
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_CAPABILITY = 17,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_CONSTANT = 43,
    OP_CONSTANT_COMPOSITE = 44,
    OP_CONSTANT_NULL = 46,
    OP_FUNCTION = 54,
    OP_VARIABLE = 59,
    OP_ACCESS_CHAIN = 65,
    OP_IN_BOUNDS_ACCESS_CHAIN = 66,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    OP_DECORATION_GROUP = 73,
    OP_GROUP_DECORATE = 74,
    OP_GROUP_MEMBER_DECORATE = 75,
    OP_DECORATE_ID = 332,
    OP_DECORATE_STRING = 5632,
    OP_MEMBER_DECORATE_STRING = 5633,
    OP_BEGIN_INTERLOCK = 5364,
    OP_END_INTERLOCK = 5365,
    DEC_BUILTIN = 11,
    DEC_LOCATION = 30,
    DEC_INDEX = 32,
    DEC_BINDING = 33,
    DEC_DESCRIPTOR_SET = 34,
    BUILTIN_CLIP = 3,
    BUILTIN_CULL = 4,
    STORAGE_OUTPUT = 3,
    CAP_SAMPLE_INTERLOCK = 5363,
    CAP_SHADING_RATE_INTERLOCK = 5372,
    CAP_PIXEL_INTERLOCK = 5378,
    MODE_INTERLOCK_FIRST = 5366,
    MODE_INTERLOCK_LAST = 5371,
    CAP_GROUP_NON_UNIFORM_FIRST = 61,
    CAP_GROUP_NON_UNIFORM_LAST = 68,
    CAP_SUBGROUP_BALLOT = 4423,
    CAP_SUBGROUP_VOTE = 4431,
    FLOAT_ONE_BITS = 0x3f800000,
};

// A module opens with five header words, of which w[3] is the id bound, one above the highest id.
// MIN_WORDS asks for at least one word after them. ID_LIMIT caps the survey arrays: 4194304 ids in
// five arrays of 4-byte words come to 80 MiB.
enum { HEADER_WORDS = 5, MIN_WORDS = 6, TYPES_NOTED = 64, ID_LIMIT = 4194304 };

static uint32_t word_count(uint32_t w)
{
    return w >> 16;
}

static uint32_t opcode(uint32_t w)
{
    return w & 0xFFFF;
}

// The word count sits in the high half and the opcode in the low half: a four-word OP_DECORATE is
// 4 << 16 | 71, or 0x00040047.
static uint32_t op_word(uint32_t count, uint32_t op)
{
    return count << 16 | op;
}

// Calls visit(at, count, op) for each instruction from word 5 until one has word count 0 or
// runs past the end, or visit returns 0.
template <typename Visit>
static void spirv_walk(const uint32_t *w, uint32_t n, Visit visit)
{
    if (!w || n < MIN_WORDS)
        return;
    for (uint32_t at = HEADER_WORDS; at < n;) {
        uint32_t count = word_count(w[at]);
        // Written as count > n - at because at + count could wrap, while at < n keeps the
        // subtraction from doing so.
        if (count == 0 || count > n - at || !visit(at, count, opcode(w[at])))
            return;
        at += count;
    }
}

// The rewrites return buffers made here, so whoever receives one releases it with free.
static uint32_t *words_alloc(size_t n)
{
    return (uint32_t *)malloc(n * sizeof(uint32_t));
}

// --- decorations -------------------------------------------------------------------------------

uint32_t *spirv_rewrite_decorations(const uint32_t *w, uint32_t n, uint32_t decoration,
                                    uint32_t offset)
{
    // Only operand words change, so the copy has the same length n as the input and no new count
    // is returned.
    uint32_t *copy = words_alloc(n);
    if (!copy)
        return NULL;
    memcpy(copy, w, n * sizeof *w);
    spirv_walk(copy, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        // The words of a decoration are its head, the target id, the decoration and then its
        // operand, hence at + 2 and at + 3.
        if (op != OP_DECORATE || count < 4 || copy[at + 2] != decoration)
            return 1;
        // Every descriptor set becomes 1, whatever the offset. Other decorations move by the
        // offset except the value 0, which stays: with offset 16, bindings 0, 1 and 5 become 0, 17
        // and 21.
        if (decoration == DEC_DESCRIPTOR_SET)
            copy[at + 3] = 1;
        else if (copy[at + 3] != 0)
            copy[at + 3] += offset;
        return 1;
    });
    return copy;
}

uint32_t *spirv_fragment_to_set1(const uint32_t *w, uint32_t n)
{
    return spirv_rewrite_decorations(w, n, DEC_DESCRIPTOR_SET, 0);
}

uint32_t *spirv_offset_bindings(const uint32_t *w, uint32_t n, uint32_t offset)
{
    return spirv_rewrite_decorations(w, n, DEC_BINDING, offset);
}

// Reports each Binding decoration in module order, so a binding shared by two variables is passed
// on twice.
void spirv_bindings(const uint32_t *w, uint32_t n, void (*each)(uint32_t binding, void *ctx),
                    void *ctx)
{
    spirv_walk(w, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        if (op == OP_DECORATE && count >= 4 && w[at + 2] == DEC_BINDING)
            each(w[at + 3], ctx);
        return 1;
    });
}

// --- dual-source blending ----------------------------------------------------------------------

uint32_t *spirv_dual_source(const uint32_t *w, uint32_t n, uint32_t *new_n)
{
    // Inputs can carry location 1 too, so the ids of the output variables are gathered first and
    // only a decoration on one of them counts. The walk stops when the array is full.
    uint32_t outputs[TYPES_NOTED], n_out = 0, found = 0;
    spirv_walk(w, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        if (op == OP_VARIABLE && count >= 4 && w[at + 3] == STORAGE_OUTPUT)
            outputs[n_out++] = w[at + 2];
        return n_out < TYPES_NOTED;
    });
    // The decorations come before the variables they name.
    spirv_walk(w, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        if (op == OP_DECORATE && count == 4 && w[at + 2] == DEC_LOCATION && w[at + 3] == 1)
            for (uint32_t i = 0; i < n_out; i++)
                if (outputs[i] == w[at + 1]) {
                    found = at;
                    return 0;
                }
        return 1;
    });
    // Zero can stand for not found because instructions start at word 5.
    if (!found)
        return NULL;
    // The output at location 1 moves to location 0 with index 1, which Vulkan treats as the second
    // blend source. The new four-word decoration goes right behind the changed one, so it stays
    // within the annotations.
    uint32_t *out = words_alloc(n + 4);
    if (!out)
        return NULL;
    uint32_t end = found + 4;
    memcpy(out, w, end * sizeof *w);
    out[found + 3] = 0;
    const uint32_t index[4] = {op_word(4, OP_DECORATE), w[found + 1], DEC_INDEX, 1};
    memcpy(out + end, index, sizeof index);
    memcpy(out + end + 4, w + end, (n - end) * sizeof *w);
    *new_n = n + 4;
    return out;
}

// --- added outputs -----------------------------------------------------------------------------

typedef struct TypeNote {
    uint32_t id, of, count; // vectors: component type and count; pointers: pointee type
} TypeNote;

// What the walk to the first function found, and the declarations the patch adds.
typedef struct OutputPatch {
    // The entry, annotations_end and functions fields are word offsets into the module, with 0 for
    // not found; entry_count is the length of the entry point instruction.
    uint32_t entry, entry_count, annotations_end, functions;
    uint32_t scalar[3]; // float, signed and unsigned 32-bit types; 0 when not declared
    TypeNote vec[TYPES_NOTED], ptr[TYPES_NOTED];
    uint32_t n_vec, n_ptr;
    uint32_t zero[3], one[3]; // the constants made for each scalar type
    // The next unused id. It starts at the header's bound, grows with each added declaration and
    // is written back to the header by assemble.
    uint32_t bound;
    uint32_t *decls; // new types, constants and variables
    uint32_t n_decls;
    uint32_t vars[32], n_vars;
    // The location of the variable at the same index in vars.
    uint32_t locations[32];
} OutputPatch;

static int is_annotation(uint32_t op)
{
    return (op >= OP_DECORATE && op <= OP_GROUP_MEMBER_DECORATE) || op == OP_DECORATE_ID ||
           op == OP_DECORATE_STRING || op == OP_MEMBER_DECORATE_STRING;
}

static void note_type(OutputPatch *p, const uint32_t *w, uint32_t at, uint32_t count, uint32_t op)
{
    // The first 32-bit declaration of each kind is the one kept, and added outputs reuse its id.
    if (op == OP_TYPE_FLOAT && count >= 3 && w[at + 2] == 32 && !p->scalar[GFX_TYPE_FLOAT])
        p->scalar[GFX_TYPE_FLOAT] = w[at + 1];
    if (op == OP_TYPE_INT && count >= 4 && w[at + 2] == 32) {
        uint32_t kind = w[at + 3] ? GFX_TYPE_SINT : GFX_TYPE_UINT;
        if (!p->scalar[kind])
            p->scalar[kind] = w[at + 1];
    }
    if (op == OP_TYPE_VECTOR && count >= 4 && p->n_vec < TYPES_NOTED)
        p->vec[p->n_vec++] = {w[at + 1], w[at + 2], w[at + 3]};
    // A pointer type includes its storage class, so only pointers to outputs can serve the added
    // variables.
    if (op == OP_TYPE_POINTER && count >= 4 && w[at + 2] == STORAGE_OUTPUT &&
        p->n_ptr < TYPES_NOTED)
        p->ptr[p->n_ptr++] = {w[at + 1], w[at + 3], 0};
}

// 1 when the module has an entry point, then annotations, then a function, in that order.
static int survey(OutputPatch *p, const uint32_t *w, uint32_t n)
{
    spirv_walk(w, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        // Types, constants and global variables all stand before the first function, so the walk
        // can end here, and this offset is where new declarations go.
        if (op == OP_FUNCTION) {
            p->functions = at;
            return 0;
        }
        if (op == OP_ENTRY_POINT && !p->entry) {
            p->entry = at;
            p->entry_count = count;
        }
        // Each annotation moves the mark, which ends up behind the last one, where the new
        // Location decorations are inserted.
        if (is_annotation(op))
            p->annotations_end = at + count;
        note_type(p, w, at, count, op);
        return 1;
    });
    return p->entry && p->annotations_end && p->functions && p->entry < p->annotations_end &&
           p->annotations_end <= p->functions;
}

static int emit(OutputPatch *p, const uint32_t *words, uint32_t count)
{
    // Each location adds at most 32 words; the buffer is sized for all 32 locations.
    memcpy(p->decls + p->n_decls, words, count * sizeof *words);
    p->n_decls += count;
    return 1;
}

// The scalar kind of an output type: signed or unsigned integer, float for any other.
static uint32_t scalar_kind(uint32_t type)
{
    return type == GFX_TYPE_SINT || type == GFX_TYPE_UINT ? type : (uint32_t)GFX_TYPE_FLOAT;
}

// A type is declared at first need and its id remembered, so later locations share it. Declaring
// the same scalar type twice would make the module invalid.
static uint32_t scalar_type(OutputPatch *p, uint32_t type)
{
    uint32_t kind = scalar_kind(type);
    if (!p->scalar[kind]) {
        uint32_t id = p->bound++;
        if (kind == GFX_TYPE_FLOAT) {
            const uint32_t decl[3] = {op_word(3, OP_TYPE_FLOAT), id, 32};
            emit(p, decl, 3);
        } else {
            const uint32_t decl[4] = {op_word(4, OP_TYPE_INT), id, 32, kind == GFX_TYPE_SINT};
            emit(p, decl, 4);
        }
        p->scalar[kind] = id;
    }
    return p->scalar[kind];
}

// The noted type with these two values, made when missing; 0 when a 65th would be needed.
static uint32_t noted_type(OutputPatch *p, TypeNote *notes, uint32_t *n, uint32_t op, uint32_t of,
                           uint32_t count)
{
    // Pointers are matched by pointee alone, since their count is unused; vectors need both the
    // component type and the count to match.
    for (uint32_t i = 0; i < *n; i++)
        if (notes[i].of == of && (op == OP_TYPE_POINTER || notes[i].count == count))
            return notes[i].id;
    // note_type stops noting when the table is full, so the type may exist in the module without
    // being listed. Failing here avoids declaring a duplicate.
    if (*n == TYPES_NOTED)
        return 0;
    uint32_t id = p->bound++;
    notes[(*n)++] = {id, of, count};
    const uint32_t vec[4] = {op_word(4, OP_TYPE_VECTOR), id, of, count};
    const uint32_t ptr[4] = {op_word(4, OP_TYPE_POINTER), id, STORAGE_OUTPUT, of};
    emit(p, op == OP_TYPE_POINTER ? ptr : vec, 4);
    return id;
}

// The cache has one id per scalar kind, with 0 for not made yet, as 0 is never a valid id. The
// scalar type itself must already be declared, because the constant names it.
static uint32_t scalar_constant(OutputPatch *p, uint32_t kind, uint32_t *cache, uint32_t bits)
{
    if (!cache[kind]) {
        cache[kind] = p->bound++;
        const uint32_t decl[4] = {op_word(4, OP_CONSTANT), p->scalar[kind], cache[kind], bits};
        emit(p, decl, 4);
    }
    return cache[kind];
}

static uint32_t initial_value(OutputPatch *p, uint32_t kind, uint32_t type, uint32_t comps)
{
    uint32_t id;
    // Outputs with fewer than four components, scalars included, start as zero through a null
    // constant of their type.
    if (comps != 4) {
        id = p->bound++;
        const uint32_t null[3] = {op_word(3, OP_CONSTANT_NULL), type, id};
        emit(p, null, 3);
        return id;
    }
    // A four-component float starts as (0, 0, 0, 1). Both constants are emitted before the
    // composite because an id must be defined before it is used there.
    uint32_t zero = scalar_constant(p, kind, p->zero, 0);
    uint32_t one = scalar_constant(p, kind, p->one, FLOAT_ONE_BITS);
    id = p->bound++;
    const uint32_t composite[7] = {
        op_word(7, OP_CONSTANT_COMPOSITE), type, id, zero, zero, zero, one};
    emit(p, composite, 7);
    return id;
}

// Declares what one location lacks in order of dependence: scalar, vector, pointer, initial value,
// variable. A four-component float with nothing to reuse takes 3 + 4 + 4 + 4 + 4 + 7 + 5 = 31
// words, and an integer one 32, since its scalar type is a word longer.
static int add_output(OutputPatch *p, uint32_t location, GfxShaderIo io)
{
    // A component count of 0 is taken as four.
    uint32_t comps = io.comps ? io.comps : 4;
    uint32_t kind = scalar_kind(io.type);
    uint32_t scalar = scalar_type(p, kind);
    uint32_t type =
        comps == 1 ? scalar : noted_type(p, p->vec, &p->n_vec, OP_TYPE_VECTOR, scalar, comps);
    uint32_t ptr = type ? noted_type(p, p->ptr, &p->n_ptr, OP_TYPE_POINTER, type, 0) : 0;
    // Ids and words already spent on this location do no harm, because they live only in the patch
    // and the caller then gives up the whole rewrite.
    if (!ptr)
        return 0;
    uint32_t init = initial_value(p, kind, type, comps);
    uint32_t var = p->bound++;
    const uint32_t decl[5] = {op_word(5, OP_VARIABLE), ptr, var, STORAGE_OUTPUT, init};
    emit(p, decl, 5);
    p->locations[p->n_vars] = location;
    p->vars[p->n_vars++] = var;
    return 1;
}

// Copies the module in slices and inserts at three places: ids at the end of the entry point,
// decorations after the last annotation, declarations before the first function. All instructions
// of the module keep their order.
static uint32_t *assemble(const OutputPatch *p, const uint32_t *w, uint32_t n, uint32_t *new_n)
{
    // Each variable costs one interface id and a four-word decoration: two variables with 50 words
    // of declarations make n + 2 + 8 + 50 words.
    uint32_t total = n + p->n_vars /* interface ids */ + 4 * p->n_vars + p->n_decls;
    uint32_t *out = words_alloc(total);
    if (!out)
        return NULL;
    uint32_t at = 0;
    auto put = [&](const uint32_t *from, uint32_t count) {
        memcpy(out + at, from, count * sizeof *from);
        at += count;
    };
    uint32_t entry_end = p->entry + p->entry_count;
    put(w, p->entry);
    // The header is part of the slice just copied, so the bound can only be raised after that
    // copy.
    out[3] = p->bound;
    put(w + p->entry, p->entry_count);
    // The interface ids are the last operands of an entry point, so it is enough to append the new
    // ones and raise the word count. Only the module's first entry point is extended.
    out[p->entry] = op_word(p->entry_count + p->n_vars, OP_ENTRY_POINT);
    put(p->vars, p->n_vars);
    put(w + entry_end, p->annotations_end - entry_end);
    for (uint32_t i = 0; i < p->n_vars; i++) {
        const uint32_t location[4] = {op_word(4, OP_DECORATE), p->vars[i], DEC_LOCATION,
                                      p->locations[i]};
        put(location, 4);
    }
    put(w + p->annotations_end, p->functions - p->annotations_end);
    // The new declarations follow the module's own because they may refer to types found there.
    put(p->decls, p->n_decls);
    put(w + p->functions, n - p->functions);
    *new_n = at;
    return out;
}

uint32_t *spirv_add_outputs(const uint32_t *w, uint32_t n, uint32_t mask, const GfxShaderIo io[32],
                            uint32_t *new_n)
{
    // Zeroed memory matters here: 0 means not found or not made in the patch's offsets and id
    // tables.
    OutputPatch *p = (OutputPatch *)calloc(1, sizeof *p);
    if (!p)
        return NULL;
    uint32_t *out = NULL;
    p->decls = words_alloc(32 * 32);
    // The survey fails for a null or too short module, so w[3] is read only after it succeeds.
    if (p->decls && survey(p, w, n)) {
        p->bound = w[3];
        int ok = 1;
        for (uint32_t m = 0; m < 32 && ok; m++)
            if (mask & (1u << m))
                ok = add_output(p, m, io[m]);
        if (ok)
            out = assemble(p, w, n, new_n);
    }
    free(p->decls);
    free(p);
    return out;
}

// --- vertex output unions ----------------------------------------------------------------------

enum { VO_SLOTS = 8192, VO_MAX_USED = 6143, VO_STRIDE = 6577 };

// A hash table with linear probing, keyed by the shader's pointer; vs, mask and io share the slot
// index. The cap of 6143 entries leaves at least 2049 slots empty, and an empty slot is what ends
// the search for an absent shader. Entries must stay in place: clearing one would hide others that
// were probed past it.
static struct {
    PlatMutex lock;
    const GfxShader *vs[VO_SLOTS];
    uint32_t mask[VO_SLOTS];
    GfxShaderIo io[VO_SLOTS][32];
    uint32_t n, full;
} VO;

// The fragment shader's inputs that can be matched as varyings.
static uint32_t fragment_inputs(const GfxShader *fs, GfxShaderIo io[32])
{
    // Without a fragment shader the result is an empty mask and a zeroed array.
    memset(io, 0, 32 * sizeof *io);
    if (!fs)
        return 0;
    uint32_t mask = gfx_shader_inputs(fs, io);
    for (int m = 0; m < 32; m++)
        if ((mask & (1u << m)) && io[m].packed)
            mask &= ~(1u << m);
    return mask;
}

// The slot of the vertex shader, or the free slot where it would go.
static uint32_t vo_find_locked(const GfxShader *vs)
{
    // Drops the low four pointer bits and spreads the rest with an odd factor, which keeps
    // neighbours apart. A pointer whose low 32 bits are 0x20 gives 2 * 6577 % 8192 = 4962. The
    // probe wraps round at the end of the table.
    uint32_t at = (uint32_t)(((uint64_t)(uint32_t)(uintptr_t)vs >> 4) * VO_STRIDE % VO_SLOTS);
    while (VO.vs[at] && VO.vs[at] != vs)
        at = (at + 1) % VO_SLOTS;
    return at;
}

static int vo_slot_locked(const GfxShader *vs)
{
    uint32_t at = vo_find_locked(vs);
    // This test comes before the cap, so a shader already filed is still found in a full table and
    // only new ones are refused.
    if (VO.vs[at])
        return (int)at;
    if (VO.n >= VO_MAX_USED)
        return -1;
    VO.vs[at] = vs;
    VO.n++;
    return (int)at;
}

// The first reader of a location settles its type. Later readers of that type can only widen it:
// reads of 2, 4 and 3 components leave 4. A reader of another type changes nothing here, and
// vs_union_missing deals with it.
static void merge_input(int slot, uint32_t m, GfxShaderIo in)
{
    GfxShaderIo &have = VO.io[slot][m];
    if (!(VO.mask[slot] & (1u << m))) {
        have.type = in.type;
        have.comps = in.comps;
        VO.mask[slot] |= 1u << m;
    } else if (have.type == in.type && in.comps > have.comps) {
        have.comps = in.comps;
    }
}

// Merges the pair and reads the union back under one hold of the lock, so the result includes this
// pair's accepted inputs. It grows with the fragment shaders seen so far: inputs 0b0011 and then
// 0b0110 return 0b0011 and then 0b0111. Callers that want stable results merge all known pairs
// first.
uint32_t vs_outs(const GfxShader *vs, const GfxShader *fs, GfxShaderIo io[32])
{
    GfxShaderIo in[32];
    uint32_t in_mask = fragment_inputs(fs, in);
    plat_mutex_lock(&VO.lock);
    int slot = vo_slot_locked(vs);
    // With no slot to file it in, the pair gets just its own inputs and nothing is remembered for
    // later pairs.
    if (slot < 0) {
        VO.full++;
        plat_mutex_unlock(&VO.lock);
        LOG_ONCE(full_logged, "vk_pipeline: vertex output union table full: outputs from the pair");
        memcpy(io, in, sizeof in);
        return in_mask;
    }
    for (uint32_t m = 0; m < 32; m++)
        if (in_mask & (1u << m))
            merge_input(slot, m, in[m]);
    uint32_t mask = VO.mask[slot];
    memcpy(io, VO.io[slot], sizeof VO.io[slot]);
    plat_mutex_unlock(&VO.lock);
    return mask;
}

// The vertex shader's union as it stands, without filing an entry for it.
static uint32_t vs_union_peek(const GfxShader *vs, GfxShaderIo io[32])
{
    memset(io, 0, 32 * sizeof *io);
    // The shared lock is enough because the search only reads and no slot is claimed.
    plat_mutex_lock_shared(&VO.lock);
    uint32_t at = vo_find_locked(vs);
    uint32_t mask = 0;
    if (VO.vs[at]) {
        mask = VO.mask[at];
        memcpy(io, VO.io[at], sizeof VO.io[at]);
    }
    plat_mutex_unlock_shared(&VO.lock);
    return mask;
}

// Gives the locations to add to the vertex shader, with their types in io: the union, corrected
// for this pair, minus what the shader already writes.
uint32_t vs_union_missing(const VkPipeState *s, GfxShaderIo io[32])
{
    // Without a fragment shader nothing is merged: a vertex stage alone (the library prebuild
    // builds those) files no entry.
    uint32_t mask = s->fs ? vs_outs(s->vs, s->fs, io) : vs_union_peek(s->vs, io);
    GfxShaderIo in[32];
    uint32_t in_mask = fragment_inputs(s->fs, in);
    for (uint32_t m = 0; m < 32; m++) {
        if (!(in_mask & (1u << m)))
            continue;
        // The union was just merged with this pair, so for an equal type it is wide enough. What
        // gets past this test is a clash of types, and the pair's own type then replaces the
        // union's in io, while the table keeps the first one.
        if ((mask & (1u << m)) && io[m].type == in[m].type && io[m].comps >= in[m].comps)
            continue;
        if ((mask & (1u << m)) && io[m].type != in[m].type)
            LOG_ONCE(types_logged,
                     "vk_pipeline: varying %d read as type %d and %d by fragment shaders of one "
                     "vertex shader",
                     (int)m, io[m].type, in[m].type);
        io[m] = in[m];
        mask |= 1u << m;
    }
    // This setting fills every location still free with a four-component float, so all 32 are
    // covered.
    if (P.vs_outs_all)
        for (uint32_t m = 0; m < 32; m++)
            if (!(mask & (1u << m))) {
                io[m] = {GFX_TYPE_FLOAT, 4, 0};
                mask |= 1u << m;
            }
    // A mask of 0b0111 for a shader that writes 0b0011 leaves 0b0100 to add. The entries of io
    // outside the returned mask still describe locations the shader has itself.
    return mask & ~gfx_shader_outputs(s->vs, NULL);
}

uint32_t vs_union_slots_used(void)
{
    plat_mutex_lock(&VO.lock);
    uint32_t n = VO.n;
    plat_mutex_unlock(&VO.lock);
    return n;
}

double vs_union_mean_locations(void)
{
    plat_mutex_lock(&VO.lock);
    uint64_t locations = 0;
    for (uint32_t i = 0; i < VO_SLOTS; i++)
        if (VO.vs[i])
            locations += (uint64_t)__builtin_popcount(VO.mask[i]);
    // Read under the same hold of the lock as the sum, so the two agree; an empty table gives 0.
    uint32_t n = VO.n;
    plat_mutex_unlock(&VO.lock);
    return n ? (double)locations / (double)n : 0.0;
}

// --- subgroup size pinning ---------------------------------------------------------------------

static int uses_subgroups(const uint32_t *w, uint32_t n)
{
    int uses = 0;
    spirv_walk(w, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        // Capabilities open a module, so the first other instruction ends the search without
        // walking the code.
        if (op != OP_CAPABILITY)
            return 0;
        uint32_t cap = count >= 2 ? w[at + 1] : 0;
        if ((cap >= CAP_GROUP_NON_UNIFORM_FIRST && cap <= CAP_GROUP_NON_UNIFORM_LAST) ||
            cap == CAP_SUBGROUP_BALLOT || cap == CAP_SUBGROUP_VOTE)
            uses = 1;
        return 1;
    });
    return uses;
}

// Both must hold: the stage is among P.sg32_stages, and the module declares one of the subgroup
// capabilities.
int spirv_pinned(const uint32_t *w, uint32_t n, VkShaderStageFlags stage)
{
    return (P.sg32_stages & stage) && uses_subgroups(w, n);
}

// When the size is pinned, st points at sg, so both structures must stay where they are until the
// pipeline has been created. Otherwise sg is left zeroed and unlinked.
void pipe_stage_info(VkPipelineShaderStageCreateInfo *st,
                     VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *sg,
                     VkShaderStageFlagBits stage, VkShaderModule module, const uint32_t *w,
                     uint32_t n)
{
    memset(st, 0, sizeof *st);
    memset(sg, 0, sizeof *sg);
    st->sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st->stage = stage;
    st->module = module;
    st->pName = "main";
    if (spirv_pinned(w, n, stage)) {
        sg->sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO;
        sg->requiredSubgroupSize = vk_caps.sg_size;
        st->pNext = sg;
    }
}

// --- module creation ---------------------------------------------------------------------------

// What the first walk of make_module learns; arrays are indexed by id below the id limit.
typedef struct ModuleSurvey {
    uint32_t limit;
    // By id: the value of a constant, an array type's element type and length, a pointer type's
    // pointee, and the type a variable holds. A 0 also stands for unknown.
    uint32_t *constant, *array_of, *array_len, *pointee, *var_of;
    // The struct type with a clip or cull distance member, 0 when none was seen, and the type ids
    // of its members.
    uint32_t block, members[8], n_members;
    // The member numbers are -1 until a decoration names them.
    int clip_member, cull_member, cull_indexed;
    int interlock_declared, interlock_used;
} ModuleSurvey;

static int survey_alloc(ModuleSurvey *s, uint32_t bound)
{
    memset(s, 0, sizeof *s);
    s->limit = bound < (uint32_t)ID_LIMIT ? bound : (uint32_t)ID_LIMIT;
    s->clip_member = s->cull_member = -1;
    // One zeroed block holds all five arrays, and constant points at its start, so freeing that
    // frees them all. The extra word keeps the request above zero for a bound of 0.
    uint32_t *all = (uint32_t *)calloc((size_t)s->limit * 5 + 1, sizeof(uint32_t));
    if (!all)
        return 0;
    s->constant = all;
    s->array_of = all + s->limit;
    s->array_len = all + 2 * (size_t)s->limit;
    s->pointee = all + 3 * (size_t)s->limit;
    s->var_of = all + 4 * (size_t)s->limit;
    return 1;
}

static int interlock_capability(uint32_t cap)
{
    return cap == CAP_SAMPLE_INTERLOCK || cap == CAP_SHADING_RATE_INTERLOCK ||
           cap == CAP_PIXEL_INTERLOCK;
}

// Whether an access chain on a variable of the per-vertex block (or an array of it) picks the
// cull distance member.
static void note_access(ModuleSurvey *s, const uint32_t *w, uint32_t at, uint32_t count)
{
    uint32_t base = w[at + 3];
    if (count < 5 || base >= s->limit || !s->block)
        return;
    uint32_t type = s->var_of[base];
    uint32_t member_at = at + 4;
    // For an array of blocks the first index picks the element and the second the member, so the
    // member index is one word further on.
    if (type && type < s->limit && s->array_of[type] == s->block)
        member_at++;
    else if (type != s->block)
        return;
    if (member_at >= at + count || w[member_at] >= s->limit)
        return;
    // The index operand is the id of a constant, so its value is looked up before it is compared
    // with the member number.
    if ((int)s->constant[w[member_at]] == s->cull_member)
        s->cull_indexed = 1;
}

// Member decorations come before the types, so the block's id is known by the time its struct
// declaration is reached.
static void note_member_builtin(ModuleSurvey *s, const uint32_t *w, uint32_t at)
{
    uint32_t builtin = w[at + 4];
    if (builtin != BUILTIN_CLIP && builtin != BUILTIN_CULL)
        return;
    s->block = w[at + 1];
    if (builtin == BUILTIN_CLIP)
        s->clip_member = (int)w[at + 2];
    else
        s->cull_member = (int)w[at + 2];
}

// One pass is enough because a module declares constants and types before the instructions that
// use them: an array finds its length, a variable its pointer type and an access chain its
// variable already noted.
static void survey_instruction(ModuleSurvey *s, const uint32_t *w, uint32_t at, uint32_t count,
                               uint32_t op)
{
    uint32_t id = count >= 3 ? w[at + 2] : 0;
    uint32_t result = count >= 2 ? w[at + 1] : 0;
    // A count of 4 means a value of a single word; wider constants are left out.
    if (op == OP_CONSTANT && count == 4 && id < s->limit)
        s->constant[id] = w[at + 3];
    else if (op == OP_TYPE_ARRAY && count >= 4 && result < s->limit) {
        s->array_of[result] = w[at + 2];
        s->array_len[result] = w[at + 3] < s->limit ? s->constant[w[at + 3]] : 0;
    } else if (op == OP_TYPE_POINTER && count >= 4 && result < s->limit)
        s->pointee[result] = w[at + 3];
    else if (op == OP_VARIABLE && count >= 4 && id < s->limit && w[at + 1] < s->limit)
        s->var_of[id] = s->pointee[w[at + 1]];
    else if (op == OP_MEMBER_DECORATE && count >= 5 && w[at + 3] == DEC_BUILTIN)
        note_member_builtin(s, w, at);
    else if (op == OP_TYPE_STRUCT && result == s->block && s->block && count - 2 <= 8) {
        // A block with more than eight members never gets here, so n_members stays 0 and
        // cull_strippable turns it down.
        s->n_members = count - 2;
        memcpy(s->members, w + at + 2, s->n_members * sizeof *w);
    } else if ((op == OP_ACCESS_CHAIN || op == OP_IN_BOUNDS_ACCESS_CHAIN) && count >= 4)
        note_access(s, w, at, count);
    else if (op == OP_CAPABILITY && count >= 2 && interlock_capability(w[at + 1]))
        s->interlock_declared = 1;
    else if (op == OP_BEGIN_INTERLOCK || op == OP_END_INTERLOCK)
        s->interlock_used = 1;
    else if (op == OP_EXECUTION_MODE && count >= 3 && w[at + 2] >= MODE_INTERLOCK_FIRST &&
             w[at + 2] <= MODE_INTERLOCK_LAST)
        s->interlock_used = 1;
}

// Gives 0 for a member that is not an array or whose length is unknown.
static uint32_t member_array_len(const ModuleSurvey *s, int member)
{
    uint32_t type = s->members[member];
    return type < s->limit ? s->array_len[type] : 0;
}

// The cull member must be the block's last one, so that removing it renumbers no other member, and
// no access chain may have picked it.
static int cull_strippable(const ModuleSurvey *s)
{
    if (!s->block || s->n_members < 1 || s->cull_member != (int)s->n_members - 1 ||
        s->cull_indexed || s->clip_member < 0 || s->clip_member >= (int)s->n_members)
        return 0;
    VkCtx *c = vk_ctx();
    uint32_t max = c ? c->props.limits.maxCombinedClipAndCullDistances : 8;
    uint32_t clip = member_array_len(s, s->clip_member);
    uint32_t cull = member_array_len(s, s->cull_member);
    // Stripping is done only where it helps: the clip distances fit alone but not together with
    // the cull distances. With a limit of 8, 8 clip and 1 cull are stripped, while 4 and 4 are
    // kept.
    return clip <= max && clip + cull > max;
}

// The name has 33 characters and its terminator makes 34 bytes, so the instruction needs nine
// words behind its head before the comparison may read them.
static int names_interlock(const uint32_t *w, uint32_t at, uint32_t count)
{
    static const char name[] = "SPV_EXT_fragment_shader_interlock";
    return (count - 1) * 4 >= sizeof name && !memcmp(w + at + 1, name, sizeof name);
}

// A copy without what the survey found removable.
static uint32_t *strip(const ModuleSurvey *s, const uint32_t *w, uint32_t n, int interlock,
                       int cull, uint32_t *new_n)
{
    // Stripping only removes words, so n is always enough room.
    uint32_t *out = words_alloc(n);
    if (!out)
        return NULL;
    memcpy(out, w, HEADER_WORDS * sizeof *w);
    uint32_t to = HEADER_WORDS;
    uint32_t cull_member = (uint32_t)s->cull_member;
    spirv_walk(w, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        // A declared capability asks for device support even when no instruction uses it, so the
        // capability and its extension go together.
        if (interlock && ((op == OP_CAPABILITY && count >= 2 && interlock_capability(w[at + 1])) ||
                          (op == OP_EXTENSION && names_interlock(w, at, count))))
            return 1;
        // Names and decorations of the removed member must go as well, since they would refer to a
        // member the struct no longer has.
        if (cull && (op == OP_MEMBER_NAME || op == OP_MEMBER_DECORATE) && count >= 3 &&
            w[at + 1] == s->block && w[at + 2] == cull_member)
            return 1;
        memcpy(out + to, w + at, count * sizeof *w);
        // The member type to drop is the last word of the struct, so the head is written with a
        // count one lower and the next instruction overwrites that word.
        if (cull && op == OP_TYPE_STRUCT && w[at + 1] == s->block) {
            out[to] = op_word(count - 1, OP_TYPE_STRUCT);
            count--;
        }
        to += count;
        return 1;
    });
    *new_n = to;
    return out;
}

static VkShaderModule create_module(const uint32_t *w, uint32_t n)
{
    VkCtx *c = vk_ctx();
    // The module's own device comes first and the shared context's is the fallback; with neither,
    // no shader module is made.
    VkDevice device = P.device ? P.device : c ? c->device : VK_NULL_HANDLE;
    if (!device)
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan takes the size in bytes, while n counts words.
    ci.codeSize = (size_t)n * 4;
    ci.pCode = w;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &ci, NULL, &m) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return m;
}

// Returns 1 with a new buffer in out that the caller frees, 0 when the words can be used as they
// are, and -1 when memory ran out. The new length is set only together with a buffer.
int spirv_module_strip(const uint32_t *w, uint32_t n, uint32_t **out, uint32_t *new_n)
{
    *out = NULL;
    if (!w || n < MIN_WORDS)
        return 0;
    ModuleSurvey s;
    if (!survey_alloc(&s, w[3]))
        return -1;
    spirv_walk(w, n, [&](uint32_t at, uint32_t count, uint32_t op) {
        survey_instruction(&s, w, at, count, op);
        return 1;
    });
    // Interlock declarations are removable only if no interlock instruction or execution mode was
    // seen anywhere in the module.
    int interlock = s.interlock_declared && !s.interlock_used;
    int cull = cull_strippable(&s);
    int result = 0;
    if (interlock || cull) {
        *out = strip(&s, w, n, interlock, cull, new_n);
        result = *out ? 1 : -1;
    }
    free(s.constant);
    return result;
}

VkShaderModule make_module(const uint32_t *w, uint32_t n)
{
    if (!w || n < MIN_WORDS)
        return VK_NULL_HANDLE;
    uint32_t *stripped, stripped_n = 0;
    int r = spirv_module_strip(w, n, &stripped, &stripped_n);
    if (r < 0)
        return VK_NULL_HANDLE;
    VkShaderModule m = r ? create_module(stripped, stripped_n) : create_module(w, n);
    // The stripped copy is needed only during creation. When nothing was stripped the pointer is
    // null and free does nothing.
    free(stripped);
    return m;
}
