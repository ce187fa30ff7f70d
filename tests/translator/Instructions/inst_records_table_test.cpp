// The field table of the instruction records (InstRecords.def), checked as a whole: every line
// stands in the record it names, every field lies within the word and fits its accessor, and no
// two fields of one form share a bit unless another bit of the form picks which of them holds.
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "tests/translator/support/maxwell_assembler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace
{

using namespace Corvane::Graphics::Shader::Instructions;
namespace Testing = Corvane::Graphics::Shader::Testing;

enum class LineKind { Group, Record, Field, Imm20, End };

struct TableLine {
    LineKind Kind;
    std::string_view Record;
    std::string_view Name; // the field, or the base of a record
    int Shift = 0;
    int Width = 0;
    int HighShift = 0;
    int HighWidth = 0; // 0 for fields of one piece
    std::string_view Type = {};
};

// constexpr so that the table is laid down at compile time: built by a static initialiser, its
// 1,400 entries cost the compiler two minutes.
constexpr TableLine Table[] = {
#define ZYQ_GROUP(group) {LineKind::Group, #group, {}},
#define ZYQ_RECORD(form, base) {LineKind::Record, #form, #base},
#define ZYQ_FIELD(record, name, shift, width, type)                                                \
    {LineKind::Field, #record, #name, shift, width, 0, 0, #type},
#define ZYQ_SIGNED(record, name, shift, width)                                                     \
    {LineKind::Field, #record, #name, shift, width, 0, 0, "int32_t"},
#define ZYQ_SPLIT(record, name, shift, width, highShift, highWidth)                                \
    {LineKind::Field, #record, #name, shift, width, highShift, highWidth, "uint32_t"},
#define ZYQ_IMM20(record) {LineKind::Imm20, #record, "Imm20"},
#define ZYQ_END(record) {LineKind::End, #record, {}},
#include "Corvane.Graphics.Shader/Instructions/InstRecords.def"
};

using FieldMasks = std::map<std::string, uint64_t, std::less<>>;

// An accessor of one field, as a plain function of the instruction word: one loop then serves
// every field of every form (a loop instantiated per field and form made this file by far the
// slowest of the build to compile).
using FieldReader = int64_t (*)(uint64_t word);

// The bits an accessor reads, found by setting one bit of the word at a time.
uint64_t BitsRead(FieldReader read)
{
    uint64_t mask = 0;
    for (int bit = 0; bit < 64; ++bit) {
        if (read(uint64_t{1} << bit) != read(0))
            mask |= uint64_t{1} << bit;
    }
    return mask;
}

// The operand fields a record takes from InstFields, as far as its form has them.
template <class Record>
FieldMasks SharedFieldsOf()
{
    FieldMasks fields;
    const auto add = [&](const char *name, FieldReader read) { fields[name] = BitsRead(read); };
    add("Pred", [](uint64_t word) -> int64_t { return Record(word).Pred(); });
    add("PredInv", [](uint64_t word) -> int64_t { return Record(word).PredInv(); });
    if constexpr (requires(Record op) { op.Dest(); })
        add("Dest", [](uint64_t word) -> int64_t { return Record(word).Dest(); });
    if constexpr (requires(Record op) { op.Dest2(); })
        add("Dest2", [](uint64_t word) -> int64_t { return Record(word).Dest2(); });
    if constexpr (requires(Record op) { op.SrcA(); })
        add("SrcA", [](uint64_t word) -> int64_t { return Record(word).SrcA(); });
    if constexpr (requires(Record op) { op.SrcB(); })
        add("SrcB", [](uint64_t word) -> int64_t { return Record(word).SrcB(); });
    if constexpr (requires(Record op) { op.SrcData(); })
        add("SrcData", [](uint64_t word) -> int64_t { return Record(word).SrcData(); });
    if constexpr (requires(Record op) { op.SrcC(); })
        add("SrcC", [](uint64_t word) -> int64_t { return Record(word).SrcC(); });
    if constexpr (requires(Record op) { op.SrcPred(); })
        add("SrcPred", [](uint64_t word) -> int64_t { return Record(word).SrcPred(); });
    if constexpr (requires(Record op) { op.DestPred(); })
        add("DestPred", [](uint64_t word) -> int64_t { return Record(word).DestPred(); });
    if constexpr (requires(Record op) { op.DestPredInv(); })
        add("DestPredInv", [](uint64_t word) -> int64_t { return Record(word).DestPredInv(); });
    if constexpr (requires(Record op) { op.Imm32(); })
        add("Imm32", [](uint64_t word) -> int64_t { return Record(word).Imm32(); });
    if constexpr (requires(Record op) { op.Imm20(); })
        add("Imm20", [](uint64_t word) -> int64_t { return Record(word).Imm20(); });
    if constexpr (requires(Record op) { op.CbufSlot(); })
        add("CbufSlot", [](uint64_t word) -> int64_t { return Record(word).CbufSlot(); });
    if constexpr (requires(Record op) { op.CbufOffset(); })
        add("CbufOffset", [](uint64_t word) -> int64_t { return Record(word).CbufOffset(); });
    return fields;
}

// A constant array rather than a map: a map's initialiser is one function of several hundred
// insertions, which the compiler's variable tracking takes minutes over.
struct SharedFieldsOfForm {
    std::string_view Form;
    FieldMasks (*Fields)();
};

constexpr SharedFieldsOfForm SharedFields[] = {
#define ZYQ_GROUP(group)
#define ZYQ_RECORD(form, base) {#form, &SharedFieldsOf<Inst##form>},
#define ZYQ_FIELD(record, name, shift, width, type)
#define ZYQ_SIGNED(record, name, shift, width)
#define ZYQ_SPLIT(record, name, shift, width, highShift, highWidth)
#define ZYQ_IMM20(record)
#define ZYQ_END(record)
#include "Corvane.Graphics.Shader/Instructions/InstRecords.def"
};

FieldMasks SharedFieldsOfRecord(std::string_view form)
{
    for (const SharedFieldsOfForm &entry : SharedFields) {
        if (entry.Form == form)
            return entry.Fields();
    }
    ADD_FAILURE() << "no record Inst" << form;
    return {};
}

uint64_t MaskOf(int shift, int width)
{
    return width == 64 ? ~uint64_t{0} : ((uint64_t{1} << width) - 1) << shift;
}

uint64_t MaskOf(const TableLine &line)
{
    const uint64_t low = MaskOf(line.Shift, line.Width);
    return line.HighWidth == 0 ? low : low | MaskOf(line.HighShift, line.HighWidth);
}

// The fields of each form: its own lines over those of its group, over the shared operand fields.
std::map<std::string_view, FieldMasks> FieldsOfEachForm()
{
    std::map<std::string_view, FieldMasks> groups;
    std::map<std::string_view, FieldMasks> forms;
    FieldMasks *current = nullptr;
    for (const TableLine &line : Table) {
        switch (line.Kind) {
        case LineKind::Group:
            current = &groups[line.Record];
            break;
        case LineKind::Record:
            current = &forms[line.Record];
            *current = SharedFieldsOfRecord(line.Record);
            if (line.Name != "InstFields") {
                for (const auto &[name, mask] : groups.at(line.Name))
                    (*current)[name] = mask;
            }
            break;
        case LineKind::Field:
            (*current)[std::string(line.Name)] = MaskOf(line);
            break;
        case LineKind::Imm20:
        case LineKind::End:
            break;
        }
    }
    return forms;
}

TEST(InstRecordsTable, EveryLineStandsInTheRecordItNames)
{
    std::string_view open;
    std::set<std::string_view> seen;
    for (const TableLine &line : Table) {
        const bool opens = line.Kind == LineKind::Group || line.Kind == LineKind::Record;
        if (opens) {
            EXPECT_TRUE(open.empty()) << line.Record << " opens inside " << open;
            EXPECT_TRUE(seen.insert(line.Record).second) << line.Record << " opens twice";
            open = line.Record;
            continue;
        }
        EXPECT_EQ(line.Record, open) << line.Name;
        if (line.Kind == LineKind::End)
            open = {};
    }
    EXPECT_TRUE(open.empty()) << open << " is not closed";
}

TEST(InstRecordsTable, EveryFieldLiesWithinTheWordAndFitsItsAccessor)
{
    for (const TableLine &line : Table) {
        if (line.Kind != LineKind::Field)
            continue;
        const std::string field = std::string(line.Record) + "." + std::string(line.Name);
        EXPECT_GE(line.Shift, 0) << field;
        EXPECT_GE(line.Width, 1) << field;
        EXPECT_LE(line.Shift + line.Width, 64) << field;
        // The accessors return 32 bits, a flag one.
        EXPECT_LE(line.Width + line.HighWidth, 32) << field;
        EXPECT_EQ(line.Type == "bool", line.Width == 1) << field << " is a " << line.Type;
        if (line.HighWidth != 0) {
            EXPECT_GE(line.HighShift, 0) << field;
            EXPECT_LE(line.HighShift + line.HighWidth, 64) << field;
            EXPECT_EQ(MaskOf(line.Shift, line.Width) & MaskOf(line.HighShift, line.HighWidth), 0u)
                << field << ": the pieces overlap";
        }
    }
}

// Fields that share bits because the form reads only one of them, as another bit says: the video
// forms take operand B from register B through BSelect or from Imm16, as BVideo says; SHFL takes
// operands B and C from registers or from the immediates, as bits 28 and 29 say.
const std::set<std::tuple<std::string_view, std::string_view, std::string_view>> Alternatives = {
    {"Vmad", "BSelect", "Imm16"}, {"Vmad", "Imm16", "SrcB"},     {"Vmnmx", "BSelect", "Imm16"},
    {"Vmnmx", "Imm16", "SrcB"},   {"Vsetp", "BSelect", "Imm16"}, {"Vsetp", "Imm16", "SrcB"},
    {"Shfl", "SrcB", "SrcBImm"},  {"Shfl", "SrcC", "SrcCImm"},
};

TEST(InstRecordsTable, NoTwoFieldsOfAFormShareABit)
{
    for (const auto &[form, fields] : FieldsOfEachForm()) {
        for (auto first = fields.begin(); first != fields.end(); ++first) {
            for (auto second = std::next(first); second != fields.end(); ++second) {
                const uint64_t shared = first->second & second->second;
                if (shared == 0 || Alternatives.contains({form, first->first, second->first}))
                    continue;
                ADD_FAILURE() << "Inst" << form << ": " << first->first << " and " << second->first
                              << " share bit " << std::countr_zero(shared);
            }
        }
    }
}

// The test assembler's encodings, written apart from the records on purpose, name the fields of
// most forms too: each must be a field of its form's record, at the same bits.
TEST(InstRecordsTable, FieldsAgreeWithTheAssemblersEncodings)
{
    // The assembler's shorter names for two fields.
    const std::map<std::string_view, std::string_view> recordNames = {
        {"CC", "ConditionCode"},
        {"Vertex", "SrcVertex"},
    };
    const auto forms = FieldsOfEachForm();
    int compared = 0;
    for (const Testing::MaxwellEncoding &encoding : Testing::MaxwellEncodings()) {
        const std::string_view form = ToString(encoding.Form);
        const FieldMasks &fields = forms.at(form);
        for (const auto &[name, mask] : Testing::FieldMasks(encoding)) {
            const auto renamed = recordNames.find(name);
            const std::string_view recordName =
                renamed == recordNames.end() ? name : renamed->second;
            const auto field = fields.find(recordName);
            if (field == fields.end()) {
                ADD_FAILURE() << "Inst" << form << " has no field " << recordName;
                continue;
            }
            EXPECT_EQ(field->second, mask)
                << "Inst" << form << "." << recordName << std::hex << ": bits 0x" << field->second
                << " in the table, 0x" << mask << " in the assembler";
            ++compared;
        }
    }
    // 392 fields when this was written: far fewer would mean the check lost its data.
    EXPECT_GT(compared, 300);
}

template <class Record>
concept HasHandle = requires(Record op) { op.TexIndex(); };

// The bindless forms read their handle from a register; bits 36-48 hold other fields there.
static_assert(HasHandle<InstTex> && HasHandle<InstSuld> && HasHandle<InstTld4s>);
static_assert(!HasHandle<InstTexB> && !HasHandle<InstTld4B> && !HasHandle<InstSuatomB>);

} // namespace
