/*
 * Answers translation's questions about one job from its JSON object and code bytes. The
 * constructor runs the Read helpers once and stores their results, so most later queries just
 * return a member. The texture and image queries instead turn a handle into a slot and look it up
 * in the job on each call, which is why the job must stay alive. Defaults and failed constant
 * buffer reads leave notes, and queried slots are gathered in sets, so those queries change the
 * accessor's state.
 */
#include "app/Accessor.h"

#include <stdio.h>

#include <charconv>

#include "Corvane.Graphics.Shader/Exceptions.h"

using namespace Corvane::Graphics::Shader;

namespace
{

// Upper-case digits without prefix or padding: 255 gives "FF". Sixteen digits and the terminator
// fit the buffer.
std::string UpperHex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%llX", (unsigned long long)value);
    return text;
}

// The value of one digit in either case, or -1 for any other character, which the caller must test
// before combining digits.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "c1": hexadecimal digit pairs, one per byte.
std::vector<uint8_t> ReadConstantBuffer1(const Json &job)
{
    std::vector<uint8_t> bytes;
    const Json *value = JsonValue::Find(job, "c1");
    if (!value)
        return bytes;
    const std::string &text = JsonValue::String(*value, "c1");
    // An even length is checked first because the loop reads text[i + 1] without a test of its
    // own. "1aFF" gives the bytes 0x1A and 0xFF.
    if (text.size() % 2 != 0)
        throw FormatException("The value of \"c1\" must hold pairs of hexadecimal digits, not " +
                              std::to_string(text.size()) + " digits.");
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            throw FormatException("The value of \"c1\" holds " +
                                  TranslatorException::Quote(text.substr(i, 2)) +
                                  ", which is no pair of hexadecimal digits.");
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

// "local": up to three positive sizes; 1 for each one the array does not give.
std::array<int, 3> ReadLocalSize(const Json &job)
{
    std::array<int, 3> size = {1, 1, 1};
    const Json *local = JsonValue::Find(job, "local");
    if (!local || !local->is_array())
        return size;
    // Stops at the shorter of the two arrays: [8, 4] gives 8, 4, 1, and elements after the third
    // are ignored.
    for (size_t axis = 0; axis < size.size() && axis < local->size(); axis++)
        size[axis] =
            JsonValue::IntegerAtLeast((*local)[axis], "local[" + std::to_string(axis) + "]", 1);
    return size;
}

// The minimum is applied to a value the job gives, not to whenAbsent.
int ReadIntegerAtLeast(const Json &job, const char *name, int whenAbsent, int minimum)
{
    const Json *value = JsonValue::Find(job, name);
    return value ? JsonValue::IntegerAtLeast(*value, name, minimum) : whenAbsent;
}

// Lenient on purpose of use: an absent value and one that is not a boolean, such as 1 or "true",
// both count as false without an error. ReadBoolean instead hands a present value to
// JsonValue::Boolean.
bool IsTrue(const Json *value)
{
    return value && value->is_boolean() && value->get<bool>();
}

bool ReadBoolean(const Json &job, const char *name, bool whenAbsent)
{
    const Json *value = JsonValue::Find(job, name);
    return value ? JsonValue::Boolean(*value, name) : whenAbsent;
}

int ReadStorageBufferAlignment(const Json &job)
{
    int alignment = ReadIntegerAtLeast(job, "sbuf_align", 16, 1);
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
    // is refused. Zero would pass this test, so the minimum of 1 above has to exclude it.
    if ((alignment & (alignment - 1)) != 0)
        throw FormatException("The value of \"sbuf_align\" must be a power of two, not " +
                              std::to_string(alignment) + ".");
    return alignment;
}

// Any name other than "sint" and "uint" means Float, without an error.
AttributeType ComponentTypeByName(const std::string &name)
{
    if (name == "sint")
        return AttributeType::Sint;
    if (name == "uint")
        return AttributeType::Uint;
    return AttributeType::Float;
}

// The component types of table ("attr" or "fout"), indexed by member names below count.
template <size_t Count>
std::array<AttributeType, Count> ReadComponentTypes(const Json &job, const char *table)
{
    std::array<AttributeType, Count> types;
    // Filled beforehand, so indices the table leaves out, or gives as null, stay Float.
    types.fill(AttributeType::Float);
    const Json *object = JsonValue::Find(job, table);
    if (!object || !object->is_object())
        return types;
    for (const auto &[name, value] : object->items()) {
        unsigned index = 0;
        // The whole name must be consumed, so "3x" fails on end, while "-1" and a number too large
        // for unsigned fail on error. The range check below then protects the write to
        // types[index].
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
        std::string item = std::string(table) + "." + name;
        if (name.empty() || error != std::errc() || end != name.data() + name.size())
            throw FormatException("The index " + TranslatorException::Quote(name) + " in \"" +
                                  table + "\" is not a decimal number.");
        if (index >= Count)
            throw ArgumentOutOfRangeException("The index " + TranslatorException::Quote(name) +
                                              " in \"" + table + "\" must be below " +
                                              std::to_string(Count) + ".");
        if (!value.is_null())
            types[index] = ComponentTypeByName(JsonValue::String(value, item));
    }
    return types;
}

GpuGraphicsState ReadGraphicsState(const Json &job)
{
    std::array<AttributeType, 32> attributeTypes = ReadComponentTypes<32>(job, "attr");
    std::array<AttributeType, 8> fragmentOutputTypes = ReadComponentTypes<8>(job, "fout");
    bool earlyFragmentTests = IsTrue(JsonValue::Find(job, "early_fragment_tests"));
    bool alphaToCoverageDither = IsTrue(JsonValue::Find(job, "a2c_dither"));
    // 8 stays in place unless the job gives an integer "op" from 1 to 7; any other "op" is ignored
    // without an error. The return statement below tests for this same value.
    int32_t alphaTestCompare = 8;
    float alphaTestReference = 0.0f;
    if (const Json *alphaTest = JsonValue::Find(job, "alpha_test");
        alphaTest && alphaTest->is_object()) {
        const Json *op = JsonValue::Find(*alphaTest, "op");
        if (op && op->is_number_integer() && op->get<int64_t>() >= 1 && op->get<int64_t>() <= 7)
            alphaTestCompare = static_cast<int32_t>(op->get<int64_t>());
        const Json *reference = JsonValue::Find(*alphaTest, "ref");
        if (reference && reference->is_number())
            alphaTestReference = reference->get<float>();
    }
    // Early fragment tests are passed on only while the compare value is still 8. With an "op"
    // from 1 to 7 the request is dropped, since an alpha test decides after shading whether a
    // fragment survives.
    return GpuGraphicsState(earlyFragmentTests && alphaTestCompare == 8, InputTopology::Triangles,
                            false, TessPatchType::Triangles, TessSpacing::EqualSpacing,
                            alphaToCoverageDither, alphaToCoverageDither, false, false, false, 1.0f,
                            alphaTestCompare, alphaTestReference, attributeTypes, false,
                            fragmentOutputTypes, false, false, true, false);
}

} // namespace

// "xfb": transform feedback of buffer 0 when it is an object, with "words" (the varying
// locations, each cut to its low 8 bits) and "stride".
DwakXlate::Accessor::TransformFeedback DwakXlate::Accessor::ReadTransformFeedback(const Json &job)
{
    TransformFeedback feedback;
    const Json *xfb = JsonValue::Find(job, "xfb");
    if (!xfb || !xfb->is_object())
        return feedback;
    feedback.enabled = true;
    const Json *words = JsonValue::Find(*xfb, "words");
    const Json *stride = JsonValue::Find(*xfb, "stride");
    // Once "xfb" is an object, both members are required; a missing or non-object "xfb" has
    // already returned with feedback disabled.
    if (!words || !stride)
        throw FormatException("The value of \"xfb\" must hold both \"words\" and \"stride\".");
    if (!words->is_array())
        throw FormatException("The value of \"xfb.words\" must be an array, not " +
                              JsonValue::Describe(*words) + ".");
    // The mask keeps the low byte: 0x1C0 is stored as 0xC0.
    for (size_t i = 0; i < words->size(); i++)
        feedback.locations.push_back(static_cast<uint8_t>(
            JsonValue::Integer((*words)[i], "xfb.words[" + std::to_string(i) + "]") & 0xFF));
    feedback.stride = JsonValue::IntegerAtLeast(*stride, "xfb.stride", 0);
    return feedback;
}

namespace
{

// The sampler type of a kind name of "tex" or "img"; a trailing "_depth" adds nothing.
SamplerType SamplerTypeByName(std::string name)
{
    static const std::string depth = "_depth";
    // The size test comes first so that the subtraction cannot wrap for a short name. "cube_depth"
    // is cut to "cube" and then matched; the name is taken by value because it is shortened here.
    if (name.size() >= depth.size() &&
        name.compare(name.size() - depth.size(), depth.size(), depth) == 0)
        name.resize(name.size() - depth.size());
    static const struct {
        const char *name;
        SamplerType type;
    } kinds[] = {
        {"1d", SamplerType::Texture1D},
        {"buffer", SamplerType::TextureBuffer},
        {"3d", SamplerType::Texture3D},
        {"cube", SamplerType::TextureCube},
        {"2dms", SamplerType::Texture2D | SamplerType::Multisample},
        {"1darray", SamplerType::Texture1D | SamplerType::Array},
        {"2darray", SamplerType::Texture2D | SamplerType::Array},
        {"2dmsarray", SamplerType::Texture2D | SamplerType::Multisample | SamplerType::Array},
        {"cubearray", SamplerType::TextureCube | SamplerType::Array},
    };
    for (const auto &kind : kinds)
        if (name == kind.name)
            return kind.type;
    // "2d" has no row in the table and ends here, together with every name the table does not
    // know.
    return SamplerType::Texture2D;
}

} // namespace

// Any of these readers may throw, in which case no accessor exists. "softfloat64" is inverted:
// true means the host is reported without 64-bit floats. The mere presence of "sbuf_align" reports
// unaligned storage buffers, even when its value equals the default of 16.
DwakXlate::Accessor::Accessor(std::vector<uint8_t> code, const Json &job)
    : job_(job), code_(std::move(code)), constantBuffer1_(ReadConstantBuffer1(job)),
      localSize_(ReadLocalSize(job)), sharedMemorySize_(ReadIntegerAtLeast(job, "shared", 0, 0)),
      gatherBiasPrecision_(ReadIntegerAtLeast(job, "gather_bias", 0, 0)),
      reducedPrecision_(ReadBoolean(job, "reduced", false)),
      supportsFloat64_(!IsTrue(JsonValue::Find(job, "softfloat64"))),
      unalignedStorageBuffers_(JsonValue::Find(job, "sbuf_align") != nullptr),
      storageBufferAlignment_(ReadStorageBufferAlignment(job)),
      subgroupSize_(ReadIntegerAtLeast(job, "subgroup", 32, 1)),
      graphicsState_(ReadGraphicsState(job)), transformFeedback_(ReadTransformFeedback(job))
{
}

int DwakXlate::Accessor::TexSlot(int handle, int cbufSlot)
{
    if (cbufSlot >= 0 && (cbufSlot & 0xFFFF) != 2)
        return -1;
    // The low 14 bits of the handle are a word index. Handle 92 gives 92 * 4 - 360 = 8 and so slot
    // 1; handle 91 gives 4, which is no multiple of 8, and so -1. The highest slot is 127, from
    // offset 1016.
    int offset = (handle & 0x3FFF) * 4 - 360;
    if (offset < 0 || offset > 1023 || offset % 8 != 0)
        return -1;
    return offset / 8;
}

CodeView DwakXlate::Accessor::GetCode(uint64_t address, int)
{
    // Checked before the subtraction below, which would wrap for a larger address. An address
    // equal to the size is accepted and gives a view of length 0. The requested minimum size is
    // not used, so a view may be shorter than the caller asked for.
    if (address > code_.size())
        throw ArgumentOutOfRangeException(
            "The code address " + TranslatorException::Quote("0x" + UpperHex(address)) +
            " lies past the end of the code (" + std::to_string(code_.size()) + " bytes).");
    return CodeView(code_.data() + address, code_.size() - address);
}

// Reads past the data are counted in one note naming the first offset: a jump table read from
// bad data would otherwise add a note for every one of its entries.
void DwakXlate::Accessor::NoteConstantBuffer1OutOfRange(int offset)
{
    // The cast shows a negative offset as its 32-bit pattern: -4 appears as FFFFFFFC.
    std::string first = "c1 读越界 +" + UpperHex(static_cast<uint32_t>(offset)) + "（c1 长 " +
                        std::to_string(constantBuffer1_.size()) + "）";
    // The first miss remembers where its note stands. That index stays right only as long as
    // notes_ is appended to and never reordered or shortened.
    if (constantBuffer1OutOfRange_++ == 0) {
        constantBuffer1Note_ = notes_.size();
        constantBuffer1FirstNote_ = first;
        notes_.push_back(first);
        return;
    }
    // Rebuilt from the saved first text each time, so a new count replaces the old one instead of
    // being added behind it.
    notes_[constantBuffer1Note_] =
        constantBuffer1FirstNote_ + " 共 " + std::to_string(constantBuffer1OutOfRange_) + " 次";
}

uint32_t DwakXlate::Accessor::ConstantBuffer1Read(int offset)
{
    // The sign is tested before the conversion to size_t, and all four bytes must exist: with 16
    // bytes of data, offset 12 is the last that can be read and 13 gives 0. The offset need not be
    // a multiple of 4.
    if (offset < 0 || (size_t)offset + 4 > constantBuffer1_.size()) {
        NoteConstantBuffer1OutOfRange(offset);
        return 0;
    }
    const uint8_t *word = &constantBuffer1_[offset];
    // Little-endian. The top byte is made unsigned before the shift, since as an int a value of
    // 0x80 or more would be shifted into the sign bit.
    return word[0] | word[1] << 8 | word[2] << 16 | (uint32_t)word[3] << 24;
}

// An entry is either the kind name itself or an object holding it under "type"; an object without
// "type" counts as having no kind, and any other form throws. The string is not copied here: the
// result points to it, so it must not be used after the job is gone.
const std::string *DwakXlate::Accessor::KindEntry(const char *table, int slot) const
{
    const Json *entries = JsonValue::Find(job_, table);
    if (slot < 0 || !entries || !entries->is_object())
        return nullptr;
    std::string name = std::string(table) + "." + std::to_string(slot);
    const Json *entry = JsonValue::Find(*entries, std::to_string(slot));
    if (!entry)
        return nullptr;
    if (entry->is_object()) {
        const Json *type = JsonValue::Find(*entry, "type");
        return type ? &JsonValue::String(*type, name + ".type") : nullptr;
    }
    if (!entry->is_string())
        throw FormatException("The value of " + TranslatorException::Quote(name) +
                              " must be a texture kind or an object, not " +
                              JsonValue::Describe(*entry) + ".");
    return &entry->get_ref<const std::string &>();
}

SamplerType DwakXlate::Accessor::QuerySamplerType(int handle, int cbufSlot)
{
    int slot = TexSlot(handle, cbufSlot);
    // The slot is recorded before the lookup, so the report also lists slots for which the job has
    // no kind. A handle without a slot is not recorded, but still reaches the note below, with
    // slot -1.
    if (slot >= 0)
        queriedTextureSlots_.insert(slot);
    const std::string *kind = KindEntry("tex", slot);
    if (!kind)
        kind = KindEntry("img", slot);
    if (!kind) {
        notes_.push_back("贴图句柄 " + UpperHex(static_cast<uint32_t>(handle)) + "（常量段 " +
                         std::to_string(cbufSlot) + "，槽 " + std::to_string(slot) +
                         "）无 PC 类型，按 2D");
        return SamplerType::Texture2D;
    }
    // A kind name that is present but unknown becomes Texture2D without a note.
    return SamplerTypeByName(*kind);
}

TextureFormat DwakXlate::Accessor::QueryTextureFormat(int handle, int cbufSlot)
{
    int slot = TexSlot(handle, cbufSlot);
    if (slot >= 0)
        queriedImageSlots_.insert(slot);
    const Json *images = JsonValue::Find(job_, "img");
    // Only an object entry can carry "fmt". An "img" entry that is just a kind name serves
    // QuerySamplerType but ends in the default and its note here.
    const Json *entry = slot >= 0 && images && images->is_object()
                            ? JsonValue::Find(*images, std::to_string(slot))
                            : nullptr;
    const Json *format = entry && entry->is_object() ? JsonValue::Find(*entry, "fmt") : nullptr;
    if (!format || !format->is_string()) {
        notes_.push_back("图像句柄 " + UpperHex(static_cast<uint32_t>(handle)) + " 槽 " +
                         std::to_string(slot) + " 无 PC 格式，按 R8G8B8A8Unorm");
        return TextureFormat::R8G8B8A8Unorm;
    }
    TextureFormat parsed;
    // A format name that cannot be parsed gives the same default, but adds no note.
    if (!TextureFormatExtensions::TryParse(format->get_ref<const std::string &>(), parsed))
        return TextureFormat::R8G8B8A8Unorm;
    return parsed;
}

AttributeType DwakXlate::Accessor::QueryTextureComponentType(int handle, int cbufSlot)
{
    if (cbufSlot >= 0 && (cbufSlot & 0xFFFF) != 2)
        return AttributeType::Float;
    int byte = (handle & 0x3FFF) * 4;
    // Picks the start of the range the byte lies in, from the highest down. Handle 92 is byte 368,
    // base 360, entry "1" of "texint"; handle 74 is byte 296, base 288, entry "1" of "imgint".
    // Bytes below 32 fail the next test, as do those from 1384 on, which is 360 + 1024.
    int base = byte >= 360 ? 360 : byte >= 288 ? 288 : 32;
    if (byte < base || byte >= 1384)
        return AttributeType::Float;
    const char *table = base == 288 ? "imgint" : "texint";
    std::string index = std::to_string((byte - base) / 8);
    const Json *entries = JsonValue::Find(job_, table);
    if (!entries)
        return AttributeType::Float;
    // A table of the wrong form is an error, while a missing table or entry just means Float.
    if (!entries->is_object())
        throw FormatException(std::string("The value of \"") + table +
                              "\" must be an object, not " + JsonValue::Describe(*entries) + ".");
    const Json *entry = JsonValue::Find(*entries, index);
    if (!entry)
        return AttributeType::Float;
    return ComponentTypeByName(JsonValue::String(*entry, std::string(table) + "." + index));
}

int DwakXlate::Accessor::Local(int axis) const
{
    if (axis < 0 || axis > 2)
        throw ArgumentOutOfRangeException("The axis " +
                                          TranslatorException::Quote(std::to_string(axis)) +
                                          " is not 0 (X), 1 (Y) or 2 (Z).");
    return localSize_[axis];
}

// Only buffer 0 can have locations; any other buffer gets an empty list, and a stride of 0 below.
std::vector<uint8_t> DwakXlate::Accessor::QueryTransformFeedbackVaryingLocations(int buffer) const
{
    if (buffer != 0 || !transformFeedback_.enabled)
        return {};
    return transformFeedback_.locations;
}

int DwakXlate::Accessor::QueryTransformFeedbackStride(int buffer) const
{
    return buffer == 0 && transformFeedback_.enabled ? transformFeedback_.stride : 0;
}

// Reserves count consecutive numbers and returns the first. Numbering starts at 1, so a call with
// 3 returns 1 and the next call returns 4.
int DwakXlate::Accessor::CreateBinding(int count)
{
    int binding = nextBinding_;
    nextBinding_ += count;
    return binding;
}
