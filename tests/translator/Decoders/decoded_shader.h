// Decoding assembled test programs, and the decoded block graphs as text.
#pragma once

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "tests/translator/support/code_only_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"

#include <sstream>
#include <string>
#include <string_view>

namespace Corvane::Graphics::Shader::Testing
{

inline const char *HeaderStageName(ShaderStage stage)
{
    switch (stage) {
    case ShaderStage::Vertex:
        return "vertex";
    case ShaderStage::TessellationControl:
        return "tessellation_control";
    case ShaderStage::TessellationEvaluation:
        return "tessellation_evaluation";
    case ShaderStage::Geometry:
        return "geometry";
    default:
        return "fragment";
    }
}

// Assembles source, with a program header for the graphics stages, and decodes it through a
// fake accessor; the decoding's failures pass through.
// Definitions for decoding alone: the decoder reads only the stage and sets the indexed-access
// flags.
inline Translation::ShaderDefinitions DecoderDefinitions(ShaderStage stage)
{
    return Translation::ShaderDefinitions(stage, 1, 1, 1);
}

struct DecodedShader {
    explicit DecodedShader(std::string_view source, ShaderStage stage = ShaderStage::Compute)
        : Shader(MaxwellAssembler::Assemble(WithHeader(source, stage))), Accessor(Shader),
          Definitions(DecoderDefinitions(stage)),
          Program(Decoders::Decoder::Decode(Definitions, Accessor, Shader.CodeStart()))
    {
    }

    static std::string WithHeader(std::string_view source, ShaderStage stage)
    {
        if (stage == ShaderStage::Compute) {
            return std::string(source);
        }
        return ".header " + std::string(HeaderStageName(stage)) + "\n" + std::string(source);
    }

    const Decoders::DecodedFunction &Function(std::string_view label) const
    {
        const Decoders::DecodedFunction *function =
            Program.GetFunctionByAddress(Shader.Label(label));
        if (!function) {
            throw std::invalid_argument("No function starts at " + std::string(label) + ".");
        }
        return *function;
    }

    // The block of the main function that starts at label.
    const Decoders::Block &BlockAt(std::string_view label) const
    {
        for (const auto &block : Program.MainFunction().Blocks()) {
            if (block->Address == Shader.Label(label)) {
                return *block;
            }
        }
        throw std::invalid_argument("No block starts at " + std::string(label) + ".");
    }

    AssembledShader Shader;
    CodeOnlyGpuAccessor Accessor;
    Translation::ShaderDefinitions Definitions;
    Decoders::DecodedProgram Program;
};

inline std::string Hex(uint64_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

// One line per block: its range, its instructions' names, "->" and its successors, "<-" and its
// predecessors.
inline std::string Graph(const Decoders::DecodedFunction &function)
{
    std::string graph;
    for (const auto &block : function.Blocks()) {
        graph += "[" + Hex(block->Address) + ", " + Hex(block->EndAddress) + ")";
        for (const Decoders::InstOp &op : block->Ops) {
            graph += " " + std::string(Decoders::ToString(op.Name));
        }
        if (!block->Successors.empty()) {
            graph += " ->";
            for (const Decoders::Block *successor : block->Successors) {
                graph += " " + Hex(successor->Address);
            }
        }
        if (!block->Predecessors.empty()) {
            graph += " <-";
            for (const Decoders::Block *predecessor : block->Predecessors) {
                graph += " " + Hex(predecessor->Address);
            }
        }
        graph += "\n";
    }
    return graph;
}

// The kind and the text of the failure that decoding source raises, or "" when it decodes.
inline std::string FailureOf(std::string_view source, ShaderStage stage = ShaderStage::Compute)
{
    try {
        DecodedShader decoded(source, stage);
        return "";
    } catch (const TranslatorException &failure) {
        return std::string(failure.KindName()) + ": " + failure.what();
    }
}

} // namespace Corvane::Graphics::Shader::Testing
