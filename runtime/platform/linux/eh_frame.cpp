// The walk over an exception-frame header (".eh_frame_hdr"): its sorted table names each
// function's start and frame description entry, whose range gives the function's end.
//
// The header, the entries and their common information entries are read as the linker wrote
// them; only the pointer encodings that linkers emit for x86-64 are understood.
#include "runtime/platform/platform.h"

#include <string.h>

enum : uint8_t {
    PE_ABSPTR = 0x00,
    PE_ULEB128 = 0x01,
    PE_UDATA2 = 0x02,
    PE_UDATA4 = 0x03,
    PE_UDATA8 = 0x04,
    PE_SLEB128 = 0x09,
    PE_SDATA2 = 0x0A,
    PE_SDATA4 = 0x0B,
    PE_SDATA8 = 0x0C,
    PE_FORMAT = 0x0F,
    PE_PCREL = 0x10,
    PE_DATAREL = 0x30,
    PE_APPLICATION = 0x70,
    PE_OMIT = 0xFF,
};

static const uint32_t DWARF64_ESCAPE = 0xFFFFFFFFu;

template <typename T>
static T load(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The low 64 bits of a LEB128 number at *p, which moves past it; *shift receives the number of
// bits it holds and *last its last byte, which carries the sign of a signed number.
static uint64_t read_leb(const uint8_t **p, unsigned *shift, uint8_t *last)
{
    uint64_t v = 0;
    unsigned s = 0;
    uint8_t b;
    do {
        b = *(*p)++;
        if (s < 64)
            v |= (uint64_t)(b & 0x7F) << s;
        s += 7;
    } while (b & 0x80);
    *shift = s;
    *last = b;
    return v;
}

static uint64_t read_uleb(const uint8_t **p)
{
    unsigned shift;
    uint8_t last;
    return read_leb(p, &shift, &last);
}

static int64_t read_sleb(const uint8_t **p)
{
    unsigned shift;
    uint8_t last;
    uint64_t v = read_leb(p, &shift, &last);
    if (shift < 64 && (last & 0x40))
        v |= ~(uint64_t)0 << shift;
    return (int64_t)v;
}

// Reads the value of one encoded field and applies its base: pc-relative to the field itself,
// data-relative to data_base. 0 for an encoding this walk does not know.
static int read_encoded(const uint8_t **p, uint8_t enc, uint64_t data_base, uint64_t *out)
{
    const uint8_t *field = *p;
    uint64_t v;
    switch (enc & PE_FORMAT) {
    case PE_ABSPTR:
    case PE_UDATA8:
    case PE_SDATA8:
        v = load<uint64_t>(field);
        *p += 8;
        break;
    case PE_UDATA4:
        v = load<uint32_t>(field);
        *p += 4;
        break;
    case PE_SDATA4:
        v = (uint64_t)(int64_t)load<int32_t>(field);
        *p += 4;
        break;
    case PE_UDATA2:
        v = load<uint16_t>(field);
        *p += 2;
        break;
    case PE_SDATA2:
        v = (uint64_t)(int64_t)load<int16_t>(field);
        *p += 2;
        break;
    case PE_ULEB128:
        v = read_uleb(p);
        break;
    case PE_SLEB128:
        v = (uint64_t)read_sleb(p);
        break;
    default:
        return 0;
    }
    switch (enc & PE_APPLICATION) {
    case 0:
        break;
    case PE_PCREL:
        v += (uint64_t)(uintptr_t)field;
        break;
    case PE_DATAREL:
        v += data_base;
        break;
    default:
        return 0;
    }
    *out = v;
    return 1;
}

// Steps over an entry's length field; NULL for the terminator.
static const uint8_t *entry_body(const uint8_t *entry)
{
    uint32_t len = load<uint32_t>(entry);
    if (len == 0)
        return NULL;
    return entry + (len == DWARF64_ESCAPE ? 12 : 4);
}

// The encoding of the frame description entries of a common information entry: its 'R'
// augmentation, or an absolute pointer without one. 0 when the entry cannot be read.
static int cie_fde_encoding(const uint8_t *cie, uint8_t *enc)
{
    const uint8_t *p = entry_body(cie);
    if (!p || load<uint32_t>(p) != 0)
        return 0;
    p += 4;
    uint8_t version = *p++;
    const char *aug = (const char *)p;
    p += strlen(aug) + 1;
    if (strstr(aug, "eh"))
        p += 8;
    read_uleb(&p);
    read_sleb(&p);
    if (version == 1)
        p++;
    else
        read_uleb(&p);
    *enc = PE_ABSPTR;
    if (aug[0] != 'z')
        return 1;
    read_uleb(&p);
    for (const char *a = aug + 1; *a; a++) {
        uint64_t ignored;
        switch (*a) {
        case 'R':
            *enc = *p;
            return 1;
        case 'L':
            p++;
            break;
        case 'P': {
            uint8_t personality = *p++;
            if (!read_encoded(&p, personality, 0, &ignored))
                return 0;
            break;
        }
        case 'S':
        case 'B':
        case 'G':
            break;
        default:
            return 1;
        }
    }
    return 1;
}

// The length of the function that a frame description entry describes; its start is the one
// of the header's table.
static int fde_length(const uint8_t *fde, uint64_t *len)
{
    const uint8_t *p = entry_body(fde);
    if (!p)
        return 0;
    uint32_t cie_offset = load<uint32_t>(p);
    if (cie_offset == 0)
        return 0;
    uint8_t enc;
    if (!cie_fde_encoding(p - cie_offset, &enc))
        return 0;
    p += 4;
    uint64_t start;
    return read_encoded(&p, enc, 0, &start) && read_encoded(&p, (uint8_t)(enc & PE_FORMAT), 0, len);
}

size_t plat_eh_frame_functions(const void *hdr, uint64_t base, PlatFnRangeFn fn, void *ctx)
{
    const uint8_t *h = (const uint8_t *)hdr;
    uint64_t data_base = (uint64_t)(uintptr_t)h;
    uint8_t version = h[0], frame_enc = h[1], count_enc = h[2], table_enc = h[3];
    if (version != 1 || count_enc == PE_OMIT || table_enc == PE_OMIT || frame_enc == PE_OMIT)
        return 0;
    const uint8_t *p = h + 4;
    uint64_t frame_section, count;
    if (!read_encoded(&p, frame_enc, data_base, &frame_section) ||
        !read_encoded(&p, count_enc, data_base, &count))
        return 0;
    size_t walked = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t at, fde, len;
        if (!read_encoded(&p, table_enc, data_base, &at) ||
            !read_encoded(&p, table_enc, data_base, &fde) ||
            !fde_length((const uint8_t *)(uintptr_t)fde, &len))
            break;
        fn(ctx, (uint32_t)(at - base), (uint32_t)(at + len - base));
        walked++;
    }
    return walked;
}
