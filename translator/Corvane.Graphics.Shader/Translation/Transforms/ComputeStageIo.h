// What the vertex and geometry stages run as compute shaders have in common: operations that
// replace one are written before it, outputs live in "local_vertex_data" at the words of the
// reservations' offset map, and input and output variables that cannot be mapped are reported
// and left alone.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// Works on one operation, the one at node: new operations go before it, in the order they are
// written.
class ComputeStageIo
{
  public:
    ComputeStageIo(TransformContext &context, IntermediateRepresentation::INode *node);

    // The translation runs a vertex or geometry shader as a compute shader.
    static bool IsEnabled(FeatureFlags usedFeatures);

    void Insert(IntermediateRepresentation::Operation *operation);
    // Each writer below writes into dest, or into a new local when dest is null, and returns
    // what it wrote into.
    IntermediateRepresentation::Operand *
    Emit(IntermediateRepresentation::Instruction inst,
         std::vector<IntermediateRepresentation::Operand *> sources,
         IntermediateRepresentation::Operand *dest = nullptr);
    IntermediateRepresentation::Operand *
    Load(IntermediateRepresentation::StorageKind kind,
         std::vector<IntermediateRepresentation::Operand *> sources,
         IntermediateRepresentation::Operand *dest = nullptr);
    void Store(IntermediateRepresentation::StorageKind kind,
               std::vector<IntermediateRepresentation::Operand *> sources);
    // A component of a field of the vertex information buffer, or of an element of an array
    // field.
    IntermediateRepresentation::Operand *
    LoadVertexInfo(int field, int component, IntermediateRepresentation::Operand *dest = nullptr);
    IntermediateRepresentation::Operand *LoadVertexInfoElement(int field, int element,
                                                               int component);
    IntermediateRepresentation::Operand *
    LoadGlobalId(int component, IntermediateRepresentation::Operand *dest = nullptr);
    // A local array of one word, or a word of a longer one.
    IntermediateRepresentation::Operand *LoadLocal(int memoryId);
    IntermediateRepresentation::Operand *LoadLocal(int memoryId,
                                                   IntermediateRepresentation::Operand *index);
    // a + b, a * b (32-bit integers).
    IntermediateRepresentation::Operand *Add(IntermediateRepresentation::Operand *a,
                                             IntermediateRepresentation::Operand *b);
    IntermediateRepresentation::Operand *Multiply(IntermediateRepresentation::Operand *a,
                                                  IntermediateRepresentation::Operand *b);
    static IntermediateRepresentation::Operand *Const(int value);

    // The operation at node and the variable of its load or store.
    IntermediateRepresentation::Operation &Current() const { return *operation_; }
    IntermediateRepresentation::IoVariable Variable() const;
    // The word of the current load's or store's variable, location and component in the offset
    // map of kind; false when the map has none or the indexes are not constants.
    bool TryGetWord(IntermediateRepresentation::StorageKind kind, int &word) const;

    // Replaces a load from or store to Output by one of "local_vertex_data"; returns the node
    // the walk goes on after, or node when the operation is something else or is unmapped.
    IntermediateRepresentation::INode *RewriteOutput();
    // Deletes the current operation, whose destination a written operation has taken over;
    // returns next, the node the walk goes on after.
    IntermediateRepresentation::INode *Replace(IntermediateRepresentation::INode *next);
    IntermediateRepresentation::INode *LastWritten() const { return last_; }
    // Leaves an input load of a variable no rewrite handles as it is; GlobalId and the
    // subgroup variables, which compute shaders have, are not reported.
    IntermediateRepresentation::INode *KeepInput();

  private:
    IntermediateRepresentation::INode *KeepOutput();
    // The index source at position, or -1 when it is not a constant.
    int ConstantSource(int position) const;

    TransformContext &context_;
    IntermediateRepresentation::INode *node_;
    IntermediateRepresentation::Operation *operation_;
    IntermediateRepresentation::Operation *last_ = nullptr;
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
