/*
 * Writes one shader program as GLSL text by appending to a single CodeGenContext, whose
 * accumulated code is the result. Declarations go in first, then prototypes, then bodies, so a
 * name stands in the text before its use. Each body is a walk over a tree of blocks: the visitor's
 * enter and leave events write the control flow and scopes, while the nodes it yields become
 * statements. InstGen supplies the text of expressions and TypeConversion fits them to the type
 * their place needs. CurrentFunction on the context has to be set before a body is printed,
 * because expressions read it.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/GlslGenerator.h"

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Declarations.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGen.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/NumberFormatter.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/OperandManager.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/TypeConversion.h"
#include "Corvane.Graphics.Shader/CodeGen/ModuleCopies.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlockVisitor.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstComment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

using Instructions::InstGen;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using StructuredIr::AstBlock;
using StructuredIr::AstBlockType;
using StructuredIr::IAstNode;
using StructuredIr::StructuredFunction;

namespace
{

// Also the mark by which PrintFunction tells the entry function from the others.
constexpr const char *EntryName = "main";

std::string Join(const std::vector<std::string> &parts)
{
    std::string text;
    // The separator depends on the text so far, so x and y give "x, y", and an empty list gives an
    // empty string, which leaves "()" in a signature.
    for (const std::string &part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

const char *BlockTypeName(AstBlockType type)
{
    switch (type) {
    case AstBlockType::DoWhile:
        return "DoWhile";
    case AstBlockType::If:
        return "If";
    case AstBlockType::Else:
        return "Else";
    case AstBlockType::ElseIf:
        return "ElseIf";
    case AstBlockType::Main:
        return "Main";
    case AstBlockType::While:
        return "While";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

} // namespace

std::string GlslGenerator::Generate(const StructuredIr::StructuredProgramInfo &info,
                                    const CodeGenParameters &parameters)
{
    CodeGenContext context(info, parameters);
    Declarations::Declare(context, info);
    // Function 0 is the entry function and gets no prototype. The others are all declared ahead of
    // the first body, so they can call one another whatever their order in the list.
    for (size_t index = 1; index < info.Functions.size(); ++index)
        context.AppendLine(GetFunctionSignature(context, info.Functions[index]) + ";");
    if (!info.Functions.empty())
        context.AppendLine();
    for (size_t index = 1; index < info.Functions.size(); ++index) {
        PrintFunction(context, info.Functions[index]);
        context.AppendLine();
    }
    // The entry function takes the fixed name in place of its own, which also lets its top-level
    // barriers through in PrintBlock.
    PrintFunction(context, context.GetFunction(0), EntryName);
    ModuleCopies::Keep(context.Code(), "glsl");
    return context.Code();
}

void GlslGenerator::PrintFunction(CodeGenContext &context, const StructuredFunction &function,
                                  const char *name)
{
    // InstGen reads the return type from here when it writes a return statement, so this must come
    // before the body.
    context.CurrentFunction = &function;
    context.AppendLine(GetFunctionSignature(context, function, name));
    context.EnterScope();
    // Locals come first in the scope, ahead of the statements that use them.
    Declarations::DeclareLocals(context, function);
    PrintBlock(context, function.MainBlock(), name != nullptr && std::string(name) == EntryName);
    context.LeaveScope();
}

std::string GlslGenerator::GetFunctionSignature(CodeGenContext &context,
                                                const StructuredFunction &function,
                                                const char *name)
{
    std::vector<std::string> arguments;
    const int inputs = static_cast<int>(function.InArguments().size());
    for (int index = 0; index < inputs; ++index)
        arguments.push_back(Declarations::GetVarTypeName(
                                context, function.InArguments()[static_cast<size_t>(index)]) +
                            " " + OperandManager::GetArgumentName(index));
    // Output arguments continue the numbering of the inputs: with two inputs, numbered 0 and 1,
    // the first output is argument 2. A body must count them in the same way.
    for (size_t index = 0; index < function.OutArguments().size(); ++index)
        arguments.push_back(
            "out " + Declarations::GetVarTypeName(context, function.OutArguments()[index]) + " " +
            OperandManager::GetArgumentName(inputs + static_cast<int>(index)));
    return Declarations::GetVarTypeName(context, function.ReturnType()) + " " +
           (name != nullptr ? std::string(name) : function.Name()) + "(" + Join(arguments) + ")";
}

void GlslGenerator::PrintBlock(CodeGenContext &context, AstBlock *block, bool isMainFunction)
{
    StructuredIr::AstBlockVisitor visitor(block);
    // Both handlers have to be attached before Visit runs, since the headings and scopes are
    // written while the loop below draws nodes. The scope of the function's own block is opened
    // and closed by PrintFunction, and a Main or While block that gets here raises the exception.
    visitor.BlockEntered.Add([&context](const StructuredIr::BlockVisitationEventArgs &args) {
        switch (args.Block->Type()) {
        case AstBlockType::DoWhile:
            context.AppendLine("do");
            break;
        case AstBlockType::If:
            context.AppendLine("if (" + GetConditionExpression(context, args.Block->Condition()) +
                               ")");
            break;
        case AstBlockType::Else:
            context.AppendLine("else");
            break;
        case AstBlockType::ElseIf:
            context.AppendLine("else if (" +
                               GetConditionExpression(context, args.Block->Condition()) + ")");
            break;
        default:
            throw InvalidOperationException(std::string("Found unexpected block type \"") +
                                            BlockTypeName(args.Block->Type()) + "\".");
        }
        context.EnterScope();
    });
    visitor.BlockLeft.Add([&context](const StructuredIr::BlockVisitationEventArgs &args) {
        // The scope is closed first because the condition of a do loop follows its body, as in "do
        // { ... } while (c);". The other block types have written their condition on entry.
        context.LeaveScope();
        if (args.Block->Type() == AstBlockType::DoWhile)
            context.AppendLine("while (" +
                               GetConditionExpression(context, args.Block->Condition()) + ");");
    });

    // Set by a return at any depth and not reset when its block ends. After "if (c) { return; }"
    // some invocations may be gone, so a later barrier in the main block is dropped too when the
    // host lacks support for divergence.
    bool returned = false;
    for (IAstNode *node : visitor.Visit()) {
        if (StructuredIr::AstOperation *operation = node->AsOperation()) {
            // Inst can carry more bits than the operation code, such as its float type, so it is
            // masked before comparing.
            const Instruction inst = operation->Inst & Instruction::Mask;
            if (inst == Instruction::Return)
                returned = true;
            // Without host support a barrier may only stand where every invocation reaches it.
            if (inst == Instruction::Barrier &&
                !context.HostCapabilities.SupportsShaderBarrierDivergence &&
                (visitor.Block()->Type() != AstBlockType::Main || returned || !isMainFunction))
                continue;
            // An operation may yield no text, and then no line is written, which avoids a stray
            // ";".
            const std::string expression = InstGen::GetExpression(context, operation);
            if (!expression.empty())
                context.AppendLine(expression + ";");
        } else if (StructuredIr::AstAssignment *assignment = node->AsAssignment()) {
            // Both types are worked out because GLSL does not convert implicitly in every
            // direction, for example from float to int. The source is recast to the type of the
            // destination, never the other way round.
            const AggregateType destinationType =
                OperandManager::GetNodeDestType(context, assignment->Destination());
            const AggregateType sourceType =
                OperandManager::GetNodeDestType(context, assignment->Source());
            context.AppendLine(InstGen::GetExpression(context, assignment->Destination()) + " = " +
                               TypeConversion::ReinterpretCast(context, assignment->Source(),
                                                               sourceType, destinationType) +
                               ";");
        } else if (StructuredIr::AstComment *comment = node->AsComment()) {
            context.AppendLine("// " + comment->Comment());
        } else {
            throw InvalidOperationException("Found unexpected node type \"" +
                                            OperandManager::GetNodeTypeName(node) + "\".");
        }
    }
}

std::string GlslGenerator::GetConditionExpression(CodeGenContext &context, IAstNode *condition)
{
    const AggregateType type = OperandManager::GetNodeDestType(context, condition);
    StructuredIr::AstOperand *operand = condition->AsOperand();
    // A constant is formatted as a bool literal straight from its raw value, whatever its type, so
    // no cast is needed around it. Other conditions are written as expressions and then recast to
    // bool.
    if (operand != nullptr && operand->Type == IntermediateRepresentation::OperandType::Constant)
        return *NumberFormatter::TryFormat(operand->Value, AggregateType::Bool);
    return TypeConversion::ReinterpretCast(InstGen::GetExpression(context, condition), condition,
                                           type, AggregateType::Bool);
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
