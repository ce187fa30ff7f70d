/*
 * Gathers the facts about a translated module into one JSON object. Build takes key and stage from
 * the job, the descriptors from the program's info, and the notes and queried slots from the
 * accessor. Buffers and Textures each turn a descriptor list into an array in the same order.
 */
#include "app/JobReport.h"

using namespace Corvane::Graphics::Shader;

// The job's value of name when it is a string, else null.
static Json TextOrNull(const Json &job, const char *name)
{
    const Json *value = JsonValue::Find(job, name);
    // A value of another type is reported as null rather than refused.
    return value && value->is_string() ? *value : Json();
}

Json JobReport::Buffers(const std::vector<BufferDescriptor> &buffers, bool storage)
{
    Json list = Json::array();
    for (const BufferDescriptor &buffer : buffers) {
        // In nlohmann's library a brace list made only of pairs that start with a string becomes
        // an object, not an array.
        Json entry = {{"binding", buffer.Binding}, {"slot", buffer.Slot}};
        // Constant buffers get just the two members above.
        if (storage) {
            entry["cb_slot"] = buffer.CbSlot;
            entry["cb_offset"] = buffer.CbOffset;
            entry["flags"] = buffer.Flags;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

Json JobReport::Textures(const std::vector<TextureDescriptor> &textures)
{
    Json list = Json::array();
    // The type and the flags go out as numbers, the format by name.
    for (const TextureDescriptor &texture : textures)
        list.push_back({
            {"binding", texture.Binding},
            {"type", static_cast<uint32_t>(texture.Type)},
            {"format", TextureFormatExtensions::Name(texture.Format)},
            {"cbuf_slot", texture.CbufSlot},
            {"handle", texture.Handle},
            {"array", texture.ArrayLength},
            {"separate", texture.Separate},
            {"flags", static_cast<uint32_t>(texture.Flags)},
        });
    return list;
}

Json JobReport::Build(const Json &job, const DwakXlate::Accessor &accessor,
                      const ShaderProgramInfo &info,
                      const std::vector<std::string> &lostInstructions)
{
    Json report = Json::object();
    report["key"] = TextOrNull(job, "key");
    report["stage"] = TextOrNull(job, "stage");
    Json notes = accessor.Notes();
    for (const std::string &note : lostInstructions)
        notes.push_back(note);
    report["notes"] = std::move(notes);
    report["cbufs"] = Buffers(info.CBuffers(), false);
    report["sbufs"] = Buffers(info.SBuffers(), true);
    report["textures"] = Textures(info.Textures());
    // Images come as the same descriptor type, so they share the method and the members.
    report["images"] = Textures(info.Images());
    report["uses_frag_coord"] = info.UsesFragCoord();
    report["frag_out_map"] = info.FragmentOutputMap();
    report["tex_queried"] = accessor.QueriedTextureSlots();
    report["img_queried"] = accessor.QueriedImageSlots();
    return report;
}
