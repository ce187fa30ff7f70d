// The CJK font lookup and the choice of a face in a font collection, on collections made here.
#include <stdint.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace
{
// Builds small font collections in memory, writes them to a file and checks which face index is
// chosen for a region. name_table packs one face's names, face_blob puts a table directory before
// them, and collection joins the faces behind a list of file offsets. A NameRecord's defaults
// describe a name that counts, so a test spoils one field to get a decoy. The last test asks for
// the machine's own fonts and accepts that there may be none.
struct NameRecord {
    std::string text; // ASCII, stored as UTF-16 big-endian
    uint16_t id = 4;  // full name
    uint16_t platform = 3;
    uint16_t language = 0x0409;
    uint32_t shift = 0; // moves the text's offset, to place it outside the table
};

typedef std::vector<NameRecord> Face;

// Only the low 16 bits of v are kept, high byte first: 0x0409 becomes 04 09.
void be16(std::string &s, uint32_t v)
{
    s += (char)(v >> 8);
    s += (char)v;
}

void be32(std::string &s, uint32_t v)
{
    be16(s, v >> 16);
    be16(s, v & 0xFFFF);
}

std::string name_table(const Face &face)
{
    std::string records, strings;
    for (const NameRecord &r : face) {
        be16(records, r.platform);
        be16(records, 1);
        be16(records, r.language);
        be16(records, r.id);
        be16(records, (uint32_t)r.text.size() * 2);
        // The offset counts from the start of the text area and is taken before this text is
        // added: after "Sans KR", 14 bytes as UTF-16, the next text is at 14.
        be16(records, (uint32_t)strings.size() + r.shift);
        for (char c : r.text)
            be16(strings, (uint8_t)c);
    }
    std::string t;
    be16(t, 0);
    be16(t, (uint32_t)face.size());
    // The text area follows the 6-byte header and the 12-byte records, so with two records it
    // starts at 30.
    be16(t, 6 + (uint32_t)records.size());
    return t + records + strings;
}

// One face at file offset at: its table directory ("head" and "name"), then the tables.
std::string face_blob(const Face &face, uint32_t at)
{
    std::string name = name_table(face), head(4, '\0'), s;
    // Table offsets count from the start of the file, not of the face. The directory takes 44
    // bytes, so a face at 28 has its first table at 72.
    uint32_t first = at + 12 + 2 * 16;
    be32(s, 0x00010000);
    be16(s, 2);
    be16(s, 0);
    be16(s, 0);
    be16(s, 0);
    s += "head";
    be32(s, 0);
    be32(s, first);
    be32(s, (uint32_t)head.size());
    s += "name";
    be32(s, 0);
    be32(s, first + (uint32_t)head.size());
    be32(s, (uint32_t)name.size());
    return s + head + name;
}

// A nonzero claimed puts a false face count in the header; the offset list still covers just the
// real faces.
std::string collection(const std::vector<Face> &faces, uint32_t claimed = 0)
{
    std::string head = "ttcf", body;
    be32(head, 0x00010000);
    be32(head, claimed ? claimed : (uint32_t)faces.size());
    uint32_t at = 12 + 4 * (uint32_t)faces.size();
    for (const Face &f : faces) {
        be32(head, at + (uint32_t)body.size());
        body += face_blob(f, at + (uint32_t)body.size());
    }
    return head + body;
}

Face named(const std::string &text)
{
    return {NameRecord{text}};
}
} // namespace

TEST(TtcRegionFace, ChoosesTheFaceWhoseEnglishNameEndsInTheRegion)
{
    TempDir dir;
    std::string path = dir / "cjk.ttc";
    write_text(path, collection({named("Noto Sans CJK JP"), named("Noto Sans CJK KR"),
                                 named("Noto Sans CJK SC"), named("Noto Sans CJK TC")}));
    const struct {
        const char *region;
        int face;
    } cases[] = {{"JP", 0}, {"KR", 1}, {"SC", 2}, {"TC", 3}, {"HK", 0}};
    // HK matches no name and falls back to face 0, the same answer as a real match for JP.
    for (const auto &c : cases)
        EXPECT_EQ(ttc_region_face(path.c_str(), c.region), c.face) << c.region;
}

TEST(TtcRegionFace, OnlyEnglishFullOrFamilyNamesOfWindowsCount)
{
    // Each record in the first face breaks one condition, and the only valid name is in the
    // second. An accepted decoy or the fallback would give 0, so 1 proves that all were passed
    // over.
    NameRecord mac{"Sans KR"}, japanese{"Sans KR"}, style{"Sans KR"}, middle{"KR Sans"},
        short_text{"KR"}, outside{"Sans KR"};
    mac.platform = 1;
    japanese.language = 0x0411;
    style.id = 2;
    outside.shift = 1000;
    NameRecord family{"Sans KR"};
    family.id = 1;
    TempDir dir;
    std::string path = dir / "decoys.ttc";
    write_text(path, collection({{mac, japanese, style, middle, short_text, outside}, {family}}));
    EXPECT_EQ(ttc_region_face(path.c_str(), "KR"), 1);
}

TEST(TtcRegionFace, AnythingButASoundCollectionGivesTheFirstFace)
{
    TempDir dir;
    std::string good = collection({named("A JP"), named("A KR")});
    std::string not_ttc = good;
    not_ttc.replace(0, 4, "OTTO");
    // The last 20 bytes are the second face's only name record and its text, 12 + 8, so its name
    // table still announces a record the file no longer has.
    std::string cut = good.substr(0, good.size() - 20);
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"not a collection", not_ttc},
        {"no faces", collection({}, 0)},
        {"more faces claimed than there are", collection({named("A JP"), named("A KR")}, 300)},
        {"cut short", cut},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        std::string path = dir / "font.ttc";
        write_text(path, c.bytes);
        // The intact collection has KR as face 1, so 0 shows the damaged one was not matched.
        EXPECT_EQ(ttc_region_face(path.c_str(), "KR"), 0) << c.name;
    }
    EXPECT_EQ(ttc_region_face((dir / "missing.ttc").c_str(), "KR"), 0);
}

TEST(PlatFontPath, OnlyCjkLanguagesHaveAFont)
{
    char out[512];
    // Starts at a value the call must overwrite: even a refusal sets the face to 0.
    int face = 7;
    EXPECT_EQ(plat_font_path("en", out, sizeof out, &face), 0);
    EXPECT_EQ(face, 0);
    EXPECT_EQ(plat_font_path("ja-JP", out, sizeof out, &face), 0) << "tags are matched whole";
    for (const char *lang : {"ja", "ko", "zh-Hans", "zh-Hant"}) {
        face = -1;
        // Installed fonts differ between machines, so both outcomes are allowed and each is
        // checked for consistent outputs.
        if (plat_font_path(lang, out, sizeof out, &face)) {
            EXPECT_TRUE(plat_file_exists(out)) << out;
            EXPECT_GE(face, 0);
            EXPECT_EQ(plat_font_path(lang, out, 8, &face), 0) << "a path that does not fit";
        } else {
            EXPECT_EQ(face, 0) << lang << ": no font on this machine";
        }
    }
}
