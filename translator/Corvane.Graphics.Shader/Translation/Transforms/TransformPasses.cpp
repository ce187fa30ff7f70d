/*
 * Swaps an operation for a call to a helper function: the id for the wanted variant is obtained
 * first, then the call is linked in and the old node is deleted.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformPasses.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::Utils;

INode *TransformPasses::ReplaceWithHelperCall(TransformContext &context, Operation *operation,
                                              HelperFunctionName name, Operand *dest)
{
    // Source 0 is read as a number during translation, so it must already be constant; it does not
    // become an argument.
    const int functionId =
        context.HelperFunctions.GetOrCreateFunctionId(name, operation->GetSource(0)->Value());
    Operation *call = Operation::New(
        Instruction::Call, dest,
        {OperandHelper::Const(functionId), operation->GetSource(1), operation->GetSource(2)});
    // The call goes in before the delete, because operation supplies both the list and the
    // position.
    operation->List()->AddBefore(operation, call);
    Utils::DeleteNode(operation);
    return call;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
