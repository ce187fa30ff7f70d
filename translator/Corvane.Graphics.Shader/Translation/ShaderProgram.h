// The result of a translation: the program information and the code in the target language.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/ShaderProgramInfo.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation
{

class ShaderProgram
{
  public:
    // A SPIR-V module; lostInstructions: the notes of the instructions the program lost.
    ShaderProgram(ShaderProgramInfo info, std::vector<uint8_t> binaryCode,
                  std::vector<std::string> lostInstructions = {})
        : info_(std::move(info)), language_(TargetLanguage::Spirv),
          binaryCode_(std::move(binaryCode)), lostInstructions_(std::move(lostInstructions))
    {
    }
    // A GLSL text.
    ShaderProgram(ShaderProgramInfo info, std::string code,
                  std::vector<std::string> lostInstructions = {})
        : info_(std::move(info)), language_(TargetLanguage::Glsl), code_(std::move(code)),
          lostInstructions_(std::move(lostInstructions))
    {
    }

    const ShaderProgramInfo &Info() const { return info_; }
    TargetLanguage Language() const { return language_; }
    // The SPIR-V module's bytes; empty for GLSL.
    const std::vector<uint8_t> &BinaryCode() const { return binaryCode_; }
    // The GLSL text; empty for SPIR-V.
    const std::string &Code() const { return code_; }
    // One note per instruction the translation dropped (LostInstruction::Note), in program
    // order; empty when it dropped none.
    const std::vector<std::string> &LostInstructions() const { return lostInstructions_; }

  private:
    ShaderProgramInfo info_;
    TargetLanguage language_;
    std::vector<uint8_t> binaryCode_;
    std::string code_;
    std::vector<std::string> lostInstructions_;
};

} // namespace Corvane::Graphics::Shader::Translation
