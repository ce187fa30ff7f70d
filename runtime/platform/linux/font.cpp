// A CJK font for the user's language, and the face of a font collection that suits its region.
#include "runtime/platform/platform.h"

#include <string.h>

// Finds an installed CJK font for a language and the face in it that suits the region.
// plat_font_path turns the language into a region code, takes the first listed font that exists
// and asks ttc_region_face for the index. That search goes from the collection header to each
// face's table directory, then to its name table and name records. File reads go through read_at,
// and counts from the file are checked against the limits before they size a read into a fixed
// stack buffer.
enum : uint32_t {
    TTC_FACES_MAX = 256,
    SFNT_TABLES_MAX = 256,
    NAME_RECORDS_MAX = 512,
    NAME_TEXT_MIN = 6,
    NAME_TEXT_MAX = 512,
};

enum : uint16_t {
    NAME_PLATFORM_WINDOWS = 3,
    NAME_ENCODING_UNICODE_BMP = 1,
    NAME_LANGUAGE_EN_US = 0x0409,
    NAME_ID_FAMILY = 1,
    NAME_ID_FULL = 4,
};

// Order is preference: the first path that exists is used and later ones are not tried.
static const char *const CJK_FONTS[] = {
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
    "/usr/share/fonts/noto-cjk/NotoSansCJKsc-Regular.otf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/wenquanyi/wqy-microhei/wqy-microhei.ttc",
};

static const struct {
    const char *lang;
    const char *region;
} CJK_REGIONS[] = {{"ja", "JP"}, {"ko", "KR"}, {"zh-Hans", "SC"}, {"zh-Hant", "TC"}};

// Font files store numbers with the high byte first, so 0x01 0x02 reads as 258 whatever the
// processor's own order.
static uint16_t be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A short read counts as failure, so a truncated file never leaves buf partly filled for a caller
// that goes on.
static bool read_at(PlatFile f, uint64_t off, void *buf, uint32_t n)
{
    return plat_file_pread(f, buf, n, off) == (int64_t)n;
}

// A face's "name" table as offset and length in the file; false when the face has none.
static bool face_name_table(PlatFile f, uint32_t face, uint32_t *off, uint32_t *len)
{
    uint8_t head[12];
    if (!read_at(f, face, head, sizeof head))
        return false;
    // The limit keeps tables * 16 within dir, which holds 256 records of 16 bytes.
    uint32_t tables = be16(head + 4);
    if (tables < 1 || tables > SFNT_TABLES_MAX)
        return false;
    uint8_t dir[SFNT_TABLES_MAX * 16];
    if (!read_at(f, (uint64_t)face + sizeof head, dir, tables * 16))
        return false;
    for (uint32_t i = 0; i < tables; i++) {
        const uint8_t *rec = dir + i * 16;
        if (!memcmp(rec, "name", 4)) {
            *off = be32(rec + 8);
            *len = be32(rec + 12);
            return true;
        }
    }
    return false;
}

// Whether a name record is an English name (full or family) whose UTF-16 text ends in a blank
// and the two region letters.
static bool name_ends_in_region(PlatFile f, const uint8_t *rec, uint32_t table, uint32_t table_len,
                                uint32_t strings, const char *region)
{
    uint16_t id = be16(rec + 6), n = be16(rec + 8);
    if (be16(rec) != NAME_PLATFORM_WINDOWS || be16(rec + 2) != NAME_ENCODING_UNICODE_BMP ||
        be16(rec + 4) != NAME_LANGUAGE_EN_US || (id != NAME_ID_FULL && id != NAME_ID_FAMILY))
        return false;
    // Summed in 64 bits so that large offsets cannot wrap past the check against the table's
    // length.
    uint64_t end = (uint64_t)strings + be16(rec + 10) + n;
    if (n < NAME_TEXT_MIN || n > NAME_TEXT_MAX || end > table_len)
        return false;
    uint8_t tail[6];
    // In big-endian UTF-16 an ASCII letter is a zero byte and then the letter, so "JP" after a
    // blank is 0, ' ', 0, 'J', 0, 'P'. The minimum length of 6 keeps this tail inside the name.
    const uint8_t want[6] = {0, ' ', 0, (uint8_t)region[0], 0, (uint8_t)region[1]};
    return read_at(f, table + end - sizeof tail, tail, sizeof tail) && !memcmp(tail, want, 6);
}

static bool face_has_region(PlatFile f, uint32_t face, const char *region)
{
    uint32_t table, len;
    if (!face_name_table(f, face, &table, &len) || len < 6)
        return false;
    uint8_t head[6];
    if (!read_at(f, table, head, sizeof head))
        return false;
    uint32_t count = be16(head + 2), strings = be16(head + 4);
    // The table must hold its 6-byte header and 12 bytes for each record; 10 records need at least
    // 126 bytes.
    if (count < 1 || count > NAME_RECORDS_MAX || len < 6 + count * 12)
        return false;
    uint8_t recs[NAME_RECORDS_MAX * 12];
    if (!read_at(f, (uint64_t)table + 6, recs, count * 12))
        return false;
    for (uint32_t i = 0; i < count; i++)
        if (name_ends_in_region(f, recs + i * 12, table, len, strings, region))
            return true;
    return false;
}

// Returns 0, the first face, when the file cannot be opened, is not a collection or has no
// matching face, so the result does not tell a match at 0 from no match.
int ttc_region_face(const char *path, const char *region)
{
    PlatFile f = plat_file_open(path);
    if (!f)
        return 0;
    int face = 0;
    uint8_t head[12];
    uint8_t offsets[TTC_FACES_MAX * 4];
    uint32_t faces = 0;
    if (read_at(f, 0, head, sizeof head) && !memcmp(head, "ttcf", 4))
        faces = be32(head + 8);
    if (faces >= 1 && faces <= TTC_FACES_MAX && read_at(f, sizeof head, offsets, faces * 4)) {
        for (uint32_t i = 0; i < faces; i++) {
            if (face_has_region(f, be32(offsets + i * 4), region)) {
                face = (int)i;
                break;
            }
        }
    }
    plat_file_close(f);
    return face;
}

// The language must match exactly: "zh-Hans" gives "SC", while plain "zh" gives NULL and so no
// font.
static const char *cjk_region(const char *lang)
{
    for (const auto &r : CJK_REGIONS)
        if (!strcmp(lang, r.lang))
            return r.region;
    return NULL;
}

int plat_font_path(const char *lang, char *out, size_t cap, int *face)
{
    *face = 0;
    const char *region = cjk_region(lang);
    if (!region)
        return 0;
    for (const char *path : CJK_FONTS) {
        if (!plat_file_exists(path))
            continue;
        *face = ttc_region_face(path, region);
        size_t n = strlen(path);
        // A buffer too small for the path ends the search with 0, even if a shorter path further
        // down would fit.
        if (n >= cap)
            return 0;
        memcpy(out, path, n + 1);
        return 1;
    }
    return 0;
}
