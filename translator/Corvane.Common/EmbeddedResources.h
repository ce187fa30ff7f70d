// Texts built into the translator, found by a path such as
// "Corvane.Graphics.Shader/CodeGen/Glsl/HelperFunctions/SwizzleAdd.glsl".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace Corvane::Common
{

// A resource belongs to a library (a top folder of the translator's sources) and is stored as
// the library's name, ".", and its path inside the library with every "/" turned into ".".
// Resources of this library itself, the default one, are found by their whole path.
class EmbeddedResources
{
  public:
    static constexpr std::string_view DefaultLibrary = "Corvane.Common";

    // The resource as text; nothing when there is none.
    static std::optional<std::string> ReadAllText(std::string_view path);
    static std::optional<std::string> ReadAllText(std::string_view library, std::string_view path);
    // The resource's bytes; nothing when there is none.
    static std::optional<std::span<const uint8_t>> GetStream(std::string_view library,
                                                             std::string_view path);
    // (library, path inside it) when the path's first part names a library, else (the default
    // library, the whole path).
    static std::pair<std::string, std::string> ResolveManifestPath(std::string_view path);
};

} // namespace Corvane::Common
