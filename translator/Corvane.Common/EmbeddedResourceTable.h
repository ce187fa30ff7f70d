// The table of resources that the build generates from the translator's resource files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Corvane::Common
{

struct EmbeddedResource {
    std::string_view StoredName;
    const uint8_t *Bytes;
    size_t Size;
};

extern const EmbeddedResource EmbeddedResourceTable[];
extern const size_t EmbeddedResourceCount;
// The libraries that carry resources, the default one first.
extern const std::string_view EmbeddedResourceLibraries[];
extern const size_t EmbeddedResourceLibraryCount;

} // namespace Corvane::Common
