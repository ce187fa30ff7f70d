// One function of a translated program: its blocks and its signature.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Block 0 is the entry. A function without code has no blocks.
class Function
{
  public:
    Function(std::vector<BasicBlock *> blocks, std::string name, bool returnsValue,
             int inArgumentsCount, int outArgumentsCount)
        : blocks_(std::move(blocks)), name_(std::move(name)), returnsValue_(returnsValue),
          inArgumentsCount_(inArgumentsCount), outArgumentsCount_(outArgumentsCount)
    {
    }

    const std::vector<BasicBlock *> &Blocks() const { return blocks_; }
    const std::string &Name() const { return name_; }
    bool ReturnsValue() const { return returnsValue_; }
    int InArgumentsCount() const { return inArgumentsCount_; }
    int OutArgumentsCount() const { return outArgumentsCount_; }

  private:
    std::vector<BasicBlock *> blocks_;
    std::string name_;
    bool returnsValue_;
    int inArgumentsCount_;
    int outArgumentsCount_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
