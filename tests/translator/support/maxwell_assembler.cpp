/*
 * Assembles text into 64-bit Maxwell instruction words in two passes: the first gives each
 * statement an address and collects the labels, the second encodes with the labels known, so code
 * can branch forward. Encoding is driven by a table whose rows give an opcode, operand kinds and
 * fields; the rows of a mnemonic are tried in order until one fits. Errors travel as
 * std::invalid_argument, which both rejects a row and, with a line number added, reports a bad
 * statement. Parsed pieces are views into the source text, which must stay alive during the call.
 */
#include "tests/translator/support/maxwell_assembler.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace Corvane::Graphics::Shader::Testing
{

namespace
{

using LabelMap = std::map<std::string, uint64_t, std::less<>>;

// A run of Width bits whose lowest bit is bit Shift of the word. A field made of several runs
// lists them from its lowest value bits up.
struct BitPiece {
    int Shift;
    int Width;
};
using BitPieces = std::vector<BitPiece>;

// The exception type is part of the control flow: EncodeInstruction catches it to try the next
// form, and Assemble catches it to add the line number.
[[noreturn]] void Fail(const std::string &message)
{
    throw std::invalid_argument(message);
}

std::string Quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Dropping the carriage return lets source with CRLF line ends assemble like source with plain
// newlines.
std::string_view Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The trimmed parts of text between separators; none for blank text.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    // Without this test, blank text would give one empty part, and an instruction without operands
    // would seem to have one. Empty parts between separators are kept: "a,,b" gives three.
    if (Trim(text).empty()) {
        return parts;
    }
    for (;;) {
        const auto end = text.find(separator);
        parts.push_back(Trim(text.substr(0, end)));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + 1);
    }
}

bool IsIdentifier(std::string_view text)
{
    // The character functions are undefined for negative values, which a plain char can hold,
    // hence the casts to unsigned char.
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) {
        return false;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

// Decimal or 0x-prefixed hexadecimal, optionally negative; hexadecimal spans all 64 bits.
std::optional<int64_t> ParseInteger(std::string_view text)
{
    const bool negative = text.starts_with('-');
    if (negative) {
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    // Parsing as unsigned lets 0xFFFFFFFFFFFFFFFF through, which the cast below turns into -1. It
    // also refuses a second minus sign, since from_chars takes none for unsigned types.
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end check refuses trailing text, so "12abc" is no number rather than 12.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

int64_t Integer(std::string_view text)
{
    const auto value = ParseInteger(text);
    if (!value) {
        Fail(Quoted(text) + " is not a number.");
    }
    return *value;
}

// A number with a decimal point or an exponent, optionally ending in "f".
std::optional<double> ParseFloat(std::string_view text)
{
    if (text.ends_with('f')) {
        text.remove_suffix(1);
    }
    // "1" is left to the integer parser, so callers read it as raw bits and "1.0" as a float. The
    // 0x test is needed because hexadecimal digits may include an E, as in 0x1E.
    if (text.find_first_of(".eE") == std::string_view::npos || text.starts_with("0x")) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "47", "39-40" or "39-40+42": pieces of a field, lowest value bits first.
BitPieces ParsePieces(std::string_view text)
{
    // "39-40+42" gives the pieces {39, 2} and {42, 1}. The value 5 (binary 101) then puts 01 in
    // bits 39-40 and 1 in bit 42.
    BitPieces pieces;
    for (std::string_view piece : Split(text, '+')) {
        const auto dash = piece.find('-');
        const auto low = Integer(piece.substr(0, dash));
        const auto high = dash == std::string_view::npos ? low : Integer(piece.substr(dash + 1));
        pieces.push_back({static_cast<int>(low), static_cast<int>(high - low + 1)});
    }
    return pieces;
}

int WidthOf(const BitPieces &pieces)
{
    int width = 0;
    for (const BitPiece &piece : pieces) {
        width += piece.Width;
    }
    return width;
}

// Shifting a 64-bit value by 64 is undefined, so full width is handled apart. LowBits(3) is 7.
uint64_t LowBits(int width)
{
    return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// value as a width-bit field: unsigned up to 2^width - 1, or negative down to -2^(width-1).
uint64_t FieldValue(int64_t value, int width, std::string_view what)
{
    // The accepted range covers both signed and unsigned readings of the field. For 8 bits, -1 and
    // 255 both give 0xFF, while 256 and -129 fail.
    const bool fits = value >= 0 ? static_cast<uint64_t>(value) <= LowBits(width)
                                 : value >= -static_cast<int64_t>(uint64_t{1} << (width - 1));
    if (!fits) {
        Fail("The value " + std::to_string(value) + " of " + std::string(what) +
             " does not fit in " + std::to_string(width) + " bits.");
    }
    return static_cast<uint64_t>(value) & LowBits(width);
}

// An instruction word under construction: every bit is set once, by the opcode, an operand or
// a field, so an encoding whose fields overlap shows at once.
class WordBuilder
{
  public:
    WordBuilder(uint64_t word, uint64_t taken) : word_(word), taken_(taken) {}

    void Place(const BitPieces &pieces, uint64_t value, std::string_view what)
    {
        // Checked against the total width first, because the loop below would drop the excess high
        // bits without a word.
        if (value > LowBits(WidthOf(pieces))) {
            Fail("The value " + std::to_string(value) + " of " + std::string(what) +
                 " does not fit in " + std::to_string(WidthOf(pieces)) + " bits.");
        }
        for (const BitPiece &piece : pieces) {
            const uint64_t mask = LowBits(piece.Width) << piece.Shift;
            // The test looks at positions, not values: a field set to zero claims its bits too, so
            // placing two fields on the same bits fails even if both are zero.
            if ((taken_ & mask) != 0) {
                Fail(std::string(what) + " overlaps bits the word already has.");
            }
            taken_ |= mask;
            word_ |= (value & LowBits(piece.Width)) << piece.Shift;
            // Moves the next higher value bits down for the next piece, which is why the pieces
            // must be listed from the lowest value bits up.
            value >>= piece.Width;
        }
    }

    void Place(int shift, int width, uint64_t value, std::string_view what)
    {
        Place(BitPieces{{shift, width}}, value, what);
    }

    uint64_t Word() const { return word_; }

  private:
    uint64_t word_;
    uint64_t taken_;
};

int RegisterNumber(std::string_view text)
{
    // The zero register is number 255, so "R255" gives the same encoding as "RZ".
    if (text == "RZ") {
        return 255;
    }
    const auto number = text.starts_with('R') ? ParseInteger(text.substr(1)) : std::nullopt;
    if (!number || *number < 0 || *number > 255) {
        Fail(Quoted(text) + " is not a register.");
    }
    return static_cast<int>(*number);
}

int PredicateNumber(std::string_view text)
{
    // The always-true predicate is number 7, so "P7" and "PT" encode alike.
    if (text == "PT") {
        return 7;
    }
    const auto number = text.starts_with('P') ? ParseInteger(text.substr(1)) : std::nullopt;
    if (!number || *number < 0 || *number > 7) {
        Fail(Quoted(text) + " is not a predicate.");
    }
    return static_cast<int>(*number);
}

// Labels and numbers joined by + and -.
uint64_t Evaluate(std::string_view expression, const LabelMap &labels)
{
    // Unsigned arithmetic wraps, so a result below zero comes out as its two's complement, which
    // the callers cast or cut to the width they need.
    uint64_t value = 0;
    bool negate = false;
    std::string_view rest = Trim(expression);
    if (rest.starts_with('-')) {
        negate = true;
        rest = Trim(rest.substr(1));
    }
    for (;;) {
        const auto end = rest.find_first_of("+-");
        const std::string_view term = Trim(rest.substr(0, end));
        uint64_t termValue = 0;
        // Labels are looked up before numbers are parsed. An unknown identifier is reported as a
        // missing label, not as a malformed number.
        if (const auto label = labels.find(term); label != labels.end()) {
            termValue = label->second;
        } else if (IsIdentifier(term)) {
            Fail("The label " + Quoted(term) + " is not defined.");
        } else {
            termValue = static_cast<uint64_t>(Integer(term));
        }
        value = negate ? value - termValue : value + termValue;
        // The sign found here belongs to the next term. With a at 0x28 and b at 8, "a-b+4" goes
        // 0x28, 0x20, 0x24. Two signs in a row leave an empty term, which Integer refuses.
        if (end == std::string_view::npos) {
            return value;
        }
        negate = rest[end] == '-';
        rest = rest.substr(end + 1);
    }
}

// Ties an operand kind, as spelled in the encoding table, to its lowest bit. The width is not
// stored: PlaceOperand uses 8 bits for registers and 3 for predicates.
struct RegisterOperand {
    std::string_view Kind;
    int Shift;
};
// Kinds may share a position, as Rd and Rdata do at bit 0; a form that used both would fail in
// WordBuilder as an overlap.
constexpr RegisterOperand RegisterOperands[] = {
    {"Rd", 0}, {"Rd2", 28}, {"Ra", 8}, {"Rb", 20}, {"Rc", 39}, {"Rdata", 0},
};
constexpr RegisterOperand PredicateDestinations[] = {
    {"Pd", 3}, {"Pdn", 0}, {"LPd", 48}, {"SPd", 30}, {"TPd", 51}, {"VPd", 45},
};

// The low 19 bits go to bit 20 and up, the top one to bit 56. For the float -1.0 the raw field is
// 0xBF800: 0x3F800 lands at bit 20 and the sign at bit 56.
const BitPieces Imm20Pieces = {{20, 19}, {56, 1}};

// The raw 20-bit field of a float, whose low 12 bits must be zero.
uint64_t FloatImm20(std::string_view text)
{
    if (const auto value = ParseFloat(text)) {
        const auto bits = std::bit_cast<uint32_t>(static_cast<float>(*value));
        // Only floats that survive the cut are taken, so nothing is rounded away to 20 bits. 1.0
        // is 0x3F800000 and gives 0x3F800; 0.1 has low bits set and fails.
        if ((bits & 0xFFF) != 0) {
            Fail("The float " + Quoted(text) + " needs more than 20 bits.");
        }
        return bits >> 12;
    }
    return FieldValue(Integer(text), 20, "the immediate");
}

uint64_t DoubleImm20(std::string_view text)
{
    if (const auto value = ParseFloat(text)) {
        const auto bits = std::bit_cast<uint64_t>(*value);
        // The 20 bits kept are the sign, the 11 exponent bits and the top 8 fraction bits. 1.0 is
        // 0x3FF0000000000000 and gives 0x3FF00.
        if ((bits & LowBits(44)) != 0) {
            Fail("The double " + Quoted(text) + " needs more than 20 bits.");
        }
        return bits >> 44;
    }
    return FieldValue(Integer(text), 20, "the immediate");
}

uint64_t Imm32(std::string_view text)
{
    // The spelling decides the meaning: "1.0" places 0x3F800000, "1" places the integer 1.
    if (const auto value = ParseFloat(text)) {
        return std::bit_cast<uint32_t>(static_cast<float>(*value));
    }
    return FieldValue(Integer(text), 32, "the immediate");
}

// c[slot][byte offset]
void PlaceConstantBuffer(WordBuilder &word, std::string_view text)
{
    const auto middle = text.find("][");
    if (!text.starts_with("c[") || !text.ends_with(']') || middle == std::string_view::npos) {
        Fail(Quoted(text) + " is not a constant-buffer operand.");
    }
    // In "c[3][0x10]" the "][" is at index 3, so the slot is the one character from index 2 and
    // the offset the four from index 5.
    const int64_t slot = Integer(text.substr(2, middle - 2));
    const int64_t offset = Integer(text.substr(middle + 2, text.size() - middle - 3));
    if (offset % 4 != 0) {
        Fail("The constant-buffer offset in " + Quoted(text) + " is not a multiple of 4.");
    }
    word.Place(34, 5, FieldValue(slot, 5, "the constant-buffer slot"), "the slot");
    // The field counts words, not bytes: byte offset 0x10 is stored as 4. That is why the offset
    // had to be a multiple of 4.
    word.Place(20, 14, FieldValue(offset / 4, 14, "the constant-buffer offset"), "the offset");
}

// Places one operand by its kind from the encoding table. The kind doubles as the name in error
// messages, and address and labels matter for Target alone.
void PlaceOperand(WordBuilder &word, std::string_view kind, std::string_view text, uint64_t address,
                  const LabelMap &labels)
{
    for (const RegisterOperand &operand : RegisterOperands) {
        if (kind == operand.Kind) {
            return word.Place(operand.Shift, 8, RegisterNumber(text), kind);
        }
    }
    for (const RegisterOperand &operand : PredicateDestinations) {
        if (kind == operand.Kind) {
            return word.Place(operand.Shift, 3, PredicateNumber(text), kind);
        }
    }
    if (kind == "Ps") {
        // Inversion is its own bit: "!P2" places 2 in bits 39-41 and 1 in bit 42. The destination
        // predicates above take no "!", as PredicateNumber refuses it.
        const bool inverted = text.starts_with('!');
        word.Place(39, 3, PredicateNumber(inverted ? text.substr(1) : text), kind);
        return word.Place(42, 1, inverted, "the source predicate inversion");
    }
    if (kind == "Imm20") {
        // Refusing a float here rejects the integer form, so EncodeInstruction can go on to a
        // float form of the same mnemonic.
        if (ParseFloat(text)) {
            Fail(Quoted(text) + " is not an integer.");
        }
        return word.Place(Imm20Pieces, FieldValue(Integer(text), 20, "the immediate"), kind);
    }
    if (kind == "FImm20") {
        return word.Place(Imm20Pieces, FloatImm20(text), kind);
    }
    if (kind == "DImm20") {
        return word.Place(Imm20Pieces, DoubleImm20(text), kind);
    }
    if (kind == "Imm16") {
        return word.Place(20, 16, FieldValue(Integer(text), 16, "the immediate"), kind);
    }
    if (kind == "Imm6") {
        return word.Place(20, 6, FieldValue(Integer(text), 6, "the immediate"), kind);
    }
    if (kind == "Imm32") {
        return word.Place(20, 32, Imm32(text), kind);
    }
    if (kind == "Cbuf") {
        return PlaceConstantBuffer(word, text);
    }
    if (kind == "Target") {
        // The offset counts from the word after the instruction. A branch at 8 to 0x28 stores
        // 0x18; a branch to itself stores -8, cut to 0xFFFFF8. The unsigned difference wraps, and
        // the cast restores its sign.
        const auto offset = static_cast<int64_t>(Evaluate(text, labels) - (address + 8));
        if (offset < -0x800000 || offset > 0x7FFFFF) {
            Fail("The branch to " + Quoted(text) + " is farther than a signed 24-bit offset.");
        }
        return word.Place(20, 24, static_cast<uint64_t>(offset) & LowBits(24), kind);
    }
    Fail("The operand kind " + Quoted(kind) + " is unknown.");
}

// One named field of a form. Without a Default, its bits stay zero and unclaimed unless a modifier
// names it.
struct FieldLayout {
    std::string_view Name;
    BitPieces Pieces;
    std::optional<int64_t> Default;
};

std::vector<FieldLayout> FieldLayouts(const MaxwellEncoding &encoding)
{
    std::vector<FieldLayout> layouts;
    for (std::string_view text : Split(encoding.Fields, ' ')) {
        if (text.empty()) {
            continue;
        }
        // Each entry reads "Name:pieces=default", the default being optional. "X:47-48=3" is a
        // field X of two bits from bit 47 with default 3.
        const auto colon = text.find(':');
        const auto equals = text.find('=');
        // With no "=" the length computed from npos is huge, and substr cuts it at the end of the
        // text.
        FieldLayout layout{text.substr(0, colon),
                           ParsePieces(text.substr(colon + 1, equals - colon - 1)), std::nullopt};
        if (equals != std::string_view::npos) {
            layout.Default = Integer(text.substr(equals + 1));
        }
        layouts.push_back(std::move(layout));
    }
    return layouts;
}

// "Name", "Name=value" or "Bits(shift,width)=value".
void PlaceModifier(WordBuilder &word, std::string_view modifier,
                   const std::vector<FieldLayout> &fields, std::vector<std::string_view> &given)
{
    const auto equals = modifier.find('=');
    const std::string_view name = modifier.substr(0, equals);
    // A bare name means 1, so a one-bit flag can be switched on without "=1".
    const int64_t value =
        equals == std::string_view::npos ? 1 : Integer(modifier.substr(equals + 1));
    // Bits writes raw bits for which the form has no field. It is not recorded in given, so a
    // field's default on the same bits is still placed later and fails as an overlap.
    if (name.starts_with("Bits(") && name.ends_with(')')) {
        const auto range = Split(name.substr(5, name.size() - 6), ',');
        if (range.size() != 2) {
            Fail(Quoted(modifier) + " is not Bits(shift,width)=value.");
        }
        const auto width = static_cast<int>(Integer(range[1]));
        return word.Place(static_cast<int>(Integer(range[0])), width,
                          FieldValue(value, width, name), name);
    }
    for (const FieldLayout &field : fields) {
        if (field.Name == name) {
            // Recorded so that EncodeAs does not place this field's default on top of the given
            // value.
            given.push_back(name);
            return word.Place(field.Pieces, FieldValue(value, WidthOf(field.Pieces), name), name);
        }
    }
    Fail("The form has no field " + Quoted(name) + ".");
}

// The pieces of one instruction, still as text. The default guard is predicate 7, not inverted, so
// an instruction without "@" runs unconditionally.
struct ParsedInstruction {
    int Guard = 7;
    bool GuardInverted = false;
    std::string_view Mnemonic;
    std::vector<std::string_view> Modifiers;
    std::vector<std::string_view> Operands;
};

bool IsMnemonic(std::string_view text)
{
    for (const MaxwellEncoding &encoding : MaxwellEncodings()) {
        if (encoding.Mnemonic == text) {
            return true;
        }
    }
    return false;
}

// Splits "SULD.D.B.Field=1" into the longest known mnemonic and the modifiers after it.
void SplitMnemonic(std::string_view token, ParsedInstruction &parsed)
{
    auto end = token.size();
    // Cuts one dotted part off the end at a time, so the longest mnemonic wins. If "SULD.D.B" is
    // in the table, "SULD.D.B.Field=1" stops there and leaves "Field=1" as the modifier.
    while (!IsMnemonic(token.substr(0, end))) {
        // At end 0, end - 1 would wrap around and rfind would search the whole token again, so the
        // loop would never finish.
        end = end == 0 ? std::string_view::npos : token.rfind('.', end - 1);
        if (end == std::string_view::npos) {
            Fail("The mnemonic " + Quoted(token) + " is unknown.");
        }
    }
    parsed.Mnemonic = token.substr(0, end);
    if (end < token.size()) {
        parsed.Modifiers = Split(token.substr(end + 1), '.');
    }
}

ParsedInstruction ParseInstruction(std::string_view text)
{
    ParsedInstruction parsed;
    text = Trim(text);
    if (text.ends_with(';')) {
        text = Trim(text.substr(0, text.size() - 1));
    }
    // For "@!P0 ..." the guard is the text between "@" and the first blank; its "!" becomes
    // GuardInverted and the rest is parsed as a predicate.
    if (text.starts_with('@')) {
        const auto end = text.find_first_of(" \t");
        std::string_view guard = text.substr(1, end - 1);
        parsed.GuardInverted = guard.starts_with('!');
        parsed.Guard = PredicateNumber(parsed.GuardInverted ? guard.substr(1) : guard);
        text = Trim(text.substr(std::min(end, text.size())));
    }
    // The mnemonic and its modifiers end at the first blank, so a modifier such as Bits(50,2)=3
    // must be written without spaces.
    const auto end = std::min(text.find_first_of(" \t"), text.size());
    SplitMnemonic(text.substr(0, end), parsed);
    parsed.Operands = Split(text.substr(end), ',');
    return parsed;
}

// Encodes with one given form, or throws when something does not fit. The word under construction
// is local, so a failed attempt leaves nothing behind for the next form.
uint64_t EncodeAs(const MaxwellEncoding &encoding, const ParsedInstruction &parsed,
                  uint64_t address, const LabelMap &labels)
{
    const uint64_t opcode = uint64_t{encoding.Opcode} << 48;
    // The mask bits count as taken as well as the opcode's ones, so an operand cannot land on an
    // opcode bit that has to be zero.
    WordBuilder word(opcode, opcode | uint64_t{encoding.Mask} << 48);
    word.Place(16, 3, parsed.Guard, "the guard predicate");
    word.Place(19, 1, parsed.GuardInverted, "the guard inversion");

    const auto kinds = Split(encoding.Operands, ',');
    if (kinds.size() != parsed.Operands.size()) {
        Fail("It takes " + std::to_string(kinds.size()) + " operands (" +
             std::string(encoding.Operands) + ").");
    }
    for (size_t i = 0; i < kinds.size(); i++) {
        PlaceOperand(word, kinds[i], parsed.Operands[i], address, labels);
    }

    const auto fields = FieldLayouts(encoding);
    std::vector<std::string_view> given;
    for (std::string_view modifier : parsed.Modifiers) {
        PlaceModifier(word, modifier, fields, given);
    }
    // Defaults come last because only then is it known which fields the modifiers set. Placing a
    // default beside a given value would fail as an overlap.
    for (const FieldLayout &field : fields) {
        if (field.Default && std::find(given.begin(), given.end(), field.Name) == given.end()) {
            word.Place(field.Pieces, FieldValue(*field.Default, WidthOf(field.Pieces), field.Name),
                       field.Name);
        }
    }
    return word.Word();
}

// The first form of the mnemonic that takes the operands and modifiers.
uint64_t EncodeInstruction(std::string_view text, uint64_t address, const LabelMap &labels)
{
    // Parsed outside the try below: a bad guard or unknown mnemonic would fail for each form
    // alike, so it is reported at once.
    const ParsedInstruction parsed = ParseInstruction(text);
    std::string reasons;
    for (const MaxwellEncoding &encoding : MaxwellEncodings()) {
        if (encoding.Mnemonic != parsed.Mnemonic) {
            continue;
        }
        try {
            return EncodeAs(encoding, parsed, address, labels);
        } catch (const std::invalid_argument &error) {
            // Each rejected form adds its reason, so the final message tells why none of them
            // matched.
            reasons +=
                " As " + std::string(Decoders::ToString(encoding.Form)) + ": " + error.what();
        }
    }
    Fail(Quoted(Trim(text)) + " fits no form of " + Quoted(parsed.Mnemonic) + "." + reasons);
}

// Code comes in groups of four words, 0x20 bytes, and the first word of each group is a control
// word, not an instruction.
constexpr bool IsControlWordAddress(uint64_t address)
{
    return (address & 0x1F) == 0;
}

// The address the next instruction goes to when the code so far ends at address.
uint64_t NextInstructionAddress(uint64_t address)
{
    // From 0 the next instruction goes to 8. From 0x18 it stays at 0x18, the last of the group,
    // and from 0x20 it moves on to 0x28.
    return IsControlWordAddress(address) ? address + 8 : address;
}

// What the first pass hands to the second. Line counts from 1 for messages, and Text views the
// source.
struct Statement {
    int Line;
    std::string_view Text;
    uint64_t Address; // of an instruction or a raw word
};

std::string_view StripComment(std::string_view line)
{
    return Trim(line.substr(0, line.find("//")));
}

// Takes the labels off the front of text, giving them address.
std::string_view TakeLabels(std::string_view text, uint64_t address, LabelMap &labels)
{
    // Loops so that one line can carry several labels, as in "a: b: ...". The labels get the
    // address passed in, which for a label on its own line is that of the next instruction.
    for (;;) {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || !IsIdentifier(Trim(text.substr(0, colon)))) {
            return text;
        }
        const std::string name(Trim(text.substr(0, colon)));
        if (!labels.emplace(name, address).second) {
            Fail("The label " + Quoted(name) + " is defined twice.");
        }
        text = Trim(text.substr(colon + 1));
    }
}

// The name must be followed by a blank or the end of the text; otherwise ".headerword" would be
// taken for ".header".
bool IsDirective(std::string_view text, std::string_view name)
{
    return text.starts_with(name) &&
           (text.size() == name.size() || text[name.size()] == ' ' || text[name.size()] == '\t');
}

uint32_t StageValue(std::string_view stage)
{
    constexpr std::pair<std::string_view, uint32_t> stages[] = {
        {"vertex", 1},
        {"tessellation_control", 2},
        {"tessellation_evaluation", 3},
        {"geometry", 4},
        {"fragment", 5},
    };
    for (const auto &[name, value] : stages) {
        if (stage == name) {
            return value;
        }
    }
    Fail("The stage " + Quoted(stage) + " is unknown.");
}

// Second pass: runs the statements in source order and fills the shader. The order counts, since
// .control acts on what follows. It keeps a reference to the label map, which must outlive it, and
// a copy goes into the result.
class ProgramBuilder
{
  public:
    explicit ProgramBuilder(const LabelMap &labels) : labels_(labels) { shader_.Labels = labels; }

    void Run(const Statement &statement)
    {
        const std::string_view text = statement.Text;
        if (IsDirective(text, ".word")) {
            Place(statement.Address, static_cast<uint64_t>(Integer(Trim(text.substr(5)))));
        } else if (IsDirective(text, ".control")) {
            // Applies to control words written from here on. A group's control word is written
            // with its first instruction, so the directive must stand before that instruction to
            // affect the group.
            control_ = static_cast<uint64_t>(Integer(Trim(text.substr(8))));
        } else if (IsDirective(text, ".header")) {
            shader_.HasHeader = true;
            // The stage number goes in from bit 10: fragment gives 0x1400. It is ORed in, keeping
            // bits set earlier in word 0, whereas a later .headerword 0 replaces the whole word.
            shader_.Header[0] |= StageValue(Trim(text.substr(7))) << 10;
        } else if (IsDirective(text, ".headerword")) {
            SetHeaderWord(Split(text.substr(11), ','));
        } else if (IsDirective(text, ".cb1")) {
            WriteConstantBuffer1(Split(text.substr(4), ','));
        } else if (text.starts_with('.')) {
            Fail("The directive " + Quoted(text.substr(0, text.find(' '))) + " is unknown.");
        } else {
            Place(statement.Address, EncodeInstruction(text, statement.Address, labels_));
        }
    }

    // Moves the result out, so it is the last call on the builder.
    AssembledShader Take() { return std::move(shader_); }

  private:
    // Puts word at address, with the control words in front of it that its group needs.
    void Place(uint64_t address, uint64_t word)
    {
        // The words written so far end at size * 8. The first instruction has address 8, so one
        // control word goes in before it; within a group the loop does not run.
        while (shader_.Words.size() * 8 < address) {
            shader_.Words.push_back(control_);
        }
        shader_.Words.push_back(word);
    }

    void SetHeaderWord(const std::vector<std::string_view> &arguments)
    {
        if (arguments.size() != 2) {
            Fail(".headerword takes an index and a value.");
        }
        const int64_t index = Integer(arguments[0]);
        if (index < 0 || index >= static_cast<int64_t>(shader_.Header.size())) {
            Fail("The header has no word " + std::to_string(index) + ".");
        }
        // Setting one word is enough to make Bytes write the whole header.
        shader_.HasHeader = true;
        shader_.Header[index] =
            static_cast<uint32_t>(FieldValue(Integer(arguments[1]), 32, "a header word"));
    }

    void WriteConstantBuffer1(const std::vector<std::string_view> &arguments)
    {
        if (arguments.size() < 2) {
            Fail(".cb1 takes a byte offset and at least one word.");
        }
        auto offset = static_cast<size_t>(Integer(arguments[0]));
        for (size_t i = 1; i < arguments.size(); i++, offset += 4) {
            // Values are expressions, so the buffer can hold label addresses, for example a table
            // of jump targets. The low 32 bits are kept.
            const auto value = static_cast<uint32_t>(Evaluate(arguments[i], labels_));
            auto &data = shader_.ConstantBuffer1;
            // The buffer only grows: a gap before offset is filled with zeros, and a later .cb1
            // can overwrite bytes without cutting off what lies behind them.
            data.resize(std::max(data.size(), offset + 4));
            for (int byte = 0; byte < 4; byte++) {
                // Stored lowest byte first, whatever the byte order of the host.
                data[offset + byte] = static_cast<uint8_t>(value >> (8 * byte));
            }
        }
    }

    const LabelMap &labels_;
    AssembledShader shader_;
    uint64_t control_ = 0;
};

// Rethrows as the same exception type with the line in front, so callers of Assemble handle one
// kind of error.
[[noreturn]] void FailAtLine(int line, const std::invalid_argument &error)
{
    Fail("Line " + std::to_string(line) + ": " + error.what());
}

} // namespace

// The word bits each field covers, by name. A field "39-40+42" gives 0x58000000000, and entries
// that share a name are merged into one mask.
std::map<std::string, uint64_t, std::less<>> FieldMasks(const MaxwellEncoding &encoding)
{
    std::map<std::string, uint64_t, std::less<>> masks;
    for (const FieldLayout &field : FieldLayouts(encoding)) {
        uint64_t &mask = masks[std::string(field.Name)];
        for (const BitPiece &piece : field.Pieces) {
            mask |= LowBits(piece.Width) << piece.Shift;
        }
    }
    return masks;
}

// An unknown name throws, so a misspelt label cannot pass for address 0.
uint64_t AssembledShader::Label(std::string_view name) const
{
    const auto label = Labels.find(name);
    if (label == Labels.end()) {
        Fail("The label " + Quoted(name) + " is not defined.");
    }
    return label->second;
}

std::vector<uint8_t> AssembledShader::Bytes() const
{
    std::vector<uint8_t> bytes;
    const auto append = [&bytes](uint64_t value, int size) {
        for (int byte = 0; byte < size; byte++) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * byte)));
        }
    };
    // The header is written only if a directive asked for one. Label addresses count from the
    // first code word, not from the start of these bytes.
    if (HasHeader) {
        for (uint32_t word : Header) {
            append(word, 4);
        }
    }
    for (uint64_t word : Words) {
        append(word, 8);
    }
    return bytes;
}

AssembledShader MaxwellAssembler::Assemble(std::string_view source)
{
    // First pass: the address of every instruction and label.
    LabelMap labels;
    std::vector<Statement> statements;
    uint64_t end = 0; // where the code so far ends
    // Blank lines stay in the list as empty parts, so index + 1 is the source line number.
    const auto lines = Split(source, '\n');
    for (size_t i = 0; i < lines.size(); i++) {
        const int line = static_cast<int>(i + 1);
        try {
            // Labels are taken off before the kind of statement is known. A label in front of a
            // directive such as .cb1 therefore gets the address of the next instruction.
            const std::string_view statement =
                TakeLabels(StripComment(lines[i]), NextInstructionAddress(end), labels);
            if (statement.empty()) {
                continue;
            }
            // Only instructions and .word take up space in the code. The other directives leave
            // end as it is.
            const bool isWord = !statement.starts_with('.') || IsDirective(statement, ".word");
            const uint64_t address = isWord ? NextInstructionAddress(end) : end;
            statements.push_back({line, statement, address});
            if (isWord) {
                end = address + 8;
            }
        } catch (const std::invalid_argument &error) {
            FailAtLine(line, error);
        }
    }

    // Second pass: the words, with every label known.
    ProgramBuilder builder(labels);
    // Runs in source order with the addresses from the first pass, which ProgramBuilder relies on
    // to place control words.
    for (const Statement &statement : statements) {
        try {
            builder.Run(statement);
        } catch (const std::invalid_argument &error) {
            FailAtLine(statement.Line, error);
        }
    }
    return builder.Take();
}

uint64_t MaxwellAssembler::Encode(std::string_view instruction, uint64_t address)
{
    // With no labels defined, a branch target must be a number, read as an absolute address;
    // address is needed to turn it into an offset.
    return EncodeInstruction(instruction, address, {});
}

} // namespace Corvane::Graphics::Shader::Testing
