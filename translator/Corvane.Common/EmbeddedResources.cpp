/*
 * Finds resources in the generated table and hands them out as bytes or text. A single path is
 * first split into a library and a path inside it, the two are joined into the dotted stored name,
 * and the table is searched for that name; a missing resource comes back as nullopt through each
 * step.
 */
#include "Corvane.Common/EmbeddedResources.h"

#include <algorithm>
#include <vector>

#include "Corvane.Common/EmbeddedResourceTable.h"

namespace Corvane::Common
{

namespace
{

bool IsLibrary(std::string_view name)
{
    const std::string_view *end = EmbeddedResourceLibraries + EmbeddedResourceLibraryCount;
    return std::find(EmbeddedResourceLibraries, end, name) != end;
}

// The size is compared first so that std::equal cannot read past the end of a resource shorter
// than the mark.
bool StartsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> mark)
{
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
}

} // namespace

std::pair<std::string, std::string> EmbeddedResources::ResolveManifestPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty() && parts.size() < 2) {
        // Only the first non-empty part ends at a slash; the second takes all the rest. "/a/b/c"
        // drops the empty part before the first slash and gives "a" and "b/c".
        const size_t slash = parts.empty() ? path.find('/') : std::string_view::npos;
        const std::string_view part = path.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    }
    // A library name with nothing after it does not count as a library here and becomes a path in
    // the default one.
    if (parts.size() == 2 && IsLibrary(parts[0]))
        return {std::string(parts[0]), std::string(parts[1])};
    std::string whole;
    for (std::string_view part : parts)
        whole += (whole.empty() ? "" : "/") + std::string(part);
    return {std::string(DefaultLibrary), whole};
}

std::optional<std::span<const uint8_t>> EmbeddedResources::GetStream(std::string_view library,
                                                                     std::string_view path)
{
    std::string stored = std::string(library) + "." + std::string(path);
    std::replace(stored.begin(), stored.end(), '/', '.');
    // Turning "/" into "." lets "a/b.c" and "a.b/c" share a stored name; the first entry that
    // matches wins. The span points at the table's own bytes, without a copy.
    for (size_t i = 0; i < EmbeddedResourceCount; i++)
        if (EmbeddedResourceTable[i].StoredName == stored)
            return std::span<const uint8_t>(EmbeddedResourceTable[i].Bytes,
                                            EmbeddedResourceTable[i].Size);
    return std::nullopt;
}

std::optional<std::string> EmbeddedResources::ReadAllText(std::string_view library,
                                                          std::string_view path)
{
    const std::optional<std::span<const uint8_t>> bytes = GetStream(library, path);
    if (!bytes)
        return std::nullopt;
    // The resources are UTF-8; a byte-order mark in front is not part of the text.
    if (StartsWith(*bytes, {0xEF, 0xBB, 0xBF}))
        return std::string(bytes->begin() + 3, bytes->end());
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> EmbeddedResources::ReadAllText(std::string_view path)
{
    const auto [library, inside] = ResolveManifestPath(path);
    return ReadAllText(library, inside);
}

} // namespace Corvane::Common
