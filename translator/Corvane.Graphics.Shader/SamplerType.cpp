/*
 * Turns a sampler type into diagnostic names, GLSL type names and a coordinate count. A type
 * combines one kind, cut out with Mask, with the Array, Multisample and Shadow flags. The naming
 * methods look the kind up in a table of five and append a suffix for each flag they honour, while
 * a kind outside the table throws an error that quotes the type.
 */
#include "Corvane.Graphics.Shader/SamplerType.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader
{

using IntermediateRepresentation::AggregateType;

// Matches whole values only, so a combination such as Texture2D with Array fits no case and comes
// back as its decimal number.
std::string SamplerTypeExtensions::Name(SamplerType type)
{
    switch (type) {
    case SamplerType::None:
        return "None";
    case SamplerType::Texture1D:
        return "Texture1D";
    case SamplerType::TextureBuffer:
        return "TextureBuffer";
    case SamplerType::Texture2D:
        return "Texture2D";
    case SamplerType::Texture3D:
        return "Texture3D";
    case SamplerType::TextureCube:
        return "TextureCube";
    case SamplerType::Mask:
        return "Mask";
    case SamplerType::Array:
        return "Array";
    case SamplerType::Multisample:
        return "Multisample";
    case SamplerType::Shadow:
        return "Shadow";
    }
    return std::to_string(static_cast<uint32_t>(type));
}

// Returns the exception so that callers write the throw themselves, which shows the compiler that
// the path ends there.
static ArgumentException Invalid(const char *what, SamplerType type)
{
    return ArgumentException(std::string("Invalid ") + what + " " +
                             TranslatorException::Quote(SamplerTypeExtensions::Name(type)) + ".");
}

static bool Has(SamplerType type, SamplerType flag)
{
    return (type & flag) != SamplerType::None;
}

// The name of the kind from names (indexed by kind 1 to 5), or the sampler type error.
static std::string KindName(SamplerType type, const char *const (&names)[5], const char *what)
{
    // Flags are masked off before the range check, which keeps the index within names: kind 1
    // reads entry 0 and kind 5 reads entry 4, while kind 0 throws.
    uint32_t kind = static_cast<uint32_t>(type & SamplerType::Mask);
    if (kind < 1 || kind > 5)
        throw Invalid(what, type);
    return names[kind - 1];
}

// Flags do not change the result: a 2D array still gives 2, without its layer. A cube gives 3, as
// it is addressed by a direction.
int SamplerTypeExtensions::Dimensions(SamplerType type)
{
    static const int dimensions[5] = {1, 1, 2, 3, 3};
    uint32_t kind = static_cast<uint32_t>(type & SamplerType::Mask);
    if (kind < 1 || kind > 5)
        throw Invalid("sampler type", type);
    return dimensions[kind - 1];
}

// The suffixes have a fixed order, so a multisampled 2D array always gives "2dmsa".
std::string SamplerTypeExtensions::ShortTypeName(SamplerType type)
{
    static const char *const names[5] = {"1d", "b", "2d", "3d", "cube"};
    std::string name = KindName(type, names, "sampler type");
    if (Has(type, SamplerType::Multisample))
        name += "ms";
    if (Has(type, SamplerType::Array))
        name += "a";
    if (Has(type, SamplerType::Shadow))
        name += "s";
    return name;
}

// The suffix order is the one GLSL spells, as in sampler2DArrayShadow. A type without a kind is
// accepted here and names a plain sampler, or samplerShadow with the Shadow flag.
std::string SamplerTypeExtensions::GlslSamplerTypeName(SamplerType type)
{
    static const char *const names[5] = {"sampler1D", "samplerBuffer", "sampler2D", "sampler3D",
                                         "samplerCube"};
    std::string name = (type & SamplerType::Mask) == SamplerType::None
                           ? "sampler"
                           : KindName(type, names, "sampler type");
    if (Has(type, SamplerType::Multisample))
        name += "MS";
    if (Has(type, SamplerType::Array))
        name += "Array";
    if (Has(type, SamplerType::Shadow))
        name += "Shadow";
    return name;
}

// Shadow is ignored because in GLSL the comparison belongs to the sampler, not to the separate
// texture type. A type without a kind throws here.
std::string SamplerTypeExtensions::GlslTextureTypeName(SamplerType type)
{
    static const char *const names[5] = {"texture1D", "textureBuffer", "texture2D", "texture3D",
                                         "textureCube"};
    std::string name = KindName(type, names, "texture type");
    if (Has(type, SamplerType::Multisample))
        name += "MS";
    if (Has(type, SamplerType::Array))
        name += "Array";
    return name;
}

std::string SamplerTypeExtensions::GetGlslImageTypeName(SamplerType type,
                                                        AggregateType componentType)
{
    static const char *const names[5] = {"image1D", "imageBuffer", "image2D", "image3D",
                                         "imageCube"};
    std::string name = KindName(type, names, "sampler type");
    if (Has(type, SamplerType::Multisample))
        name += "MS";
    if (Has(type, SamplerType::Array))
        name += "Array";
    // GLSL marks integer images by a prefix, so a 2D array of U32 becomes uimage2DArray. Every
    // other component type gets the unprefixed name.
    if (componentType == AggregateType::S32)
        return "i" + name;
    if (componentType == AggregateType::U32)
        return "u" + name;
    return name;
}

} // namespace Corvane::Graphics::Shader
