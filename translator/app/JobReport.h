// The report of a translated job, key + ".res.json": the job's key and stage, the accessor's
// notes, the descriptors the module binds and the facts the host needs.
#pragma once

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/ShaderProgramInfo.h"
#include "app/Accessor.h"
#include "app/Json.h"

class JobReport
{
  public:
    // The report object, keys in their fixed order: "key", "stage", "notes", "cbufs", "sbufs",
    // "textures", "images", "uses_frag_coord", "frag_out_map", "tex_queried", "img_queried".
    // The notes are the accessor's, then one per instruction the translation lost.
    static Json Build(const Json &job, const DwakXlate::Accessor &accessor,
                      const Corvane::Graphics::Shader::ShaderProgramInfo &info,
                      const std::vector<std::string> &lostInstructions);

  private:
    static Json Buffers(const std::vector<Corvane::Graphics::Shader::BufferDescriptor> &buffers,
                        bool storage);
    static Json Textures(const std::vector<Corvane::Graphics::Shader::TextureDescriptor> &textures);
};
