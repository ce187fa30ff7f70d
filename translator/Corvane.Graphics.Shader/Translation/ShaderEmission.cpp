/*
 * Turns a decoded program into one list of operations per user function. EmitShader numbers the
 * functions by address, then gives each its own context and walks its blocks in order, where
 * EmitOps calls the instructions' emitters and puts a branch around those whose guard needs one.
 * The first function is the main one; its list may begin with stores of default output values, so
 * that outputs the code leaves unwritten still hold defined data. Emitters learn the current block
 * and instruction from the context, so both are set before an emitter runs.
 */
#include "Corvane.Graphics.Shader/Translation/ShaderEmission.h"

#include <algorithm>
#include <bitset>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/CodeLayout.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/FunctionMatch.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::Block;
using Decoders::DecodedFunction;
using Decoders::DecodedFunctionKind;
using Decoders::InstName;
using Decoders::InstOp;
using Decoders::InstProps;
using Decoders::Register;
using Decoders::RegisterType;
using Instructions::CodeLayout;
using IntermediateRepresentation::CommentNode;
using IntermediateRepresentation::CommentText;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using Insts = EmitterContextInsts;

namespace
{

constexpr int UserAttributeCount = 32;
constexpr int ClipDistanceCount = 8;
// The free user attributes that a next stage may read without the shader writing them.
constexpr int MaxFreeUserAttributes = 15;

// The guard predicate of an instruction word.
struct Guard {
    int Index;
    bool Inverted;

    // Bits 16 to 18 are the predicate index and bit 19 the inversion: a hex digit 9 there means
    // predicate 1, inverted. The bits form a guard only where HasPredicateField holds, so callers
    // test that as well.
    explicit Guard(const InstOp &op)
        : Index(static_cast<int>(op.Word >> 16 & 7)), Inverted((op.Word >> 19 & 1) != 0)
    {
    }

    bool IsAlways() const { return Index == Register::PredicateTrueIndex && !Inverted; }
    bool IsNever() const { return Index == Register::PredicateTrueIndex && Inverted; }
};

bool HasPredicateField(const InstOp &op)
{
    return !HasFlag(op.Props, InstProps::NoPred);
}

// Whether op runs without a branch around it: its guard always holds, or its emitter tests the
// guard itself (BRA; BRK, CONT and SYNC that only one push can reach).
bool RunsUnwrapped(const InstOp &op, const Block &block)
{
    if (!HasPredicateField(op) || Guard(op).IsAlways() || op.Name == InstName::Bra) {
        return true;
    }
    const bool isPop =
        op.Name == InstName::Brk || op.Name == InstName::Cont || op.Name == InstName::Sync;
    // With two or more targets the pop is wrapped by EmitOps like any other guarded instruction.
    return isPop && block.SyncTargets.Count() <= 1;
}

} // namespace

// An entry of the result belongs to the function with that Id. initializationOperations counts the
// operations at the head of the first list, including any that EmitStart added, and stays 0 when
// no initialisation is asked for.
std::vector<ShaderEmission::Operations>
ShaderEmission::EmitShader(TranslatorContext &translatorContext, ResourceManager &resourceManager,
                           bool asCompute, bool initializeOutputs, int &initializationOperations,
                           Decoders::DecodedProgram &program)
{
    initializationOperations = 0;
    FunctionMatch::RunPass(program);
    NumberUserFunctions(program);

    std::vector<Operations> functions;
    for (const DecodedFunction *function : program.FunctionsWithId) {
        // The functions are sorted by address, so the main function is the one at the lowest
        // address.
        const bool isMain = functions.empty();
        EmitterContext context(translatorContext, resourceManager, program, asCompute, !isMain);
        context.EmitStart();
        if (isMain && initializeOutputs) {
            EmitOutputsInitialization(context, program.AttributeUsage,
                                      translatorContext.Definitions().Stage());
            initializationOperations = static_cast<int>(context.Operations().size());
        }
        for (const auto &block : function->Blocks()) {
            context.CurrentBlock = block;
            context.EnterBlock(block->Address);
            EmitOps(context, *block);
        }
        functions.push_back(context.Operations());
    }
    return functions;
}

// Functions of another kind get no Id and are not emitted. FunctionsWithId only points at
// functions the program holds, and it is cleared first so that a repeated call adds no duplicates.
// User functions at 0x200, 0x0 and 0x80 get the Ids 2, 0 and 1.
void ShaderEmission::NumberUserFunctions(Decoders::DecodedProgram &program)
{
    program.FunctionsWithId.clear();
    for (DecodedFunction &function : program.Functions()) {
        if (function.Type == DecodedFunctionKind::User) {
            program.FunctionsWithId.push_back(&function);
        }
    }
    if (const std::optional<InstOp> call = program.FindRecursiveCall())
        throw InvalidOperationException(call->Describe() +
                                        " makes a recursive call, which SPIR-V has no way to "
                                        "express.");
    std::ranges::stable_sort(program.FunctionsWithId, {}, &DecodedFunction::Address);
    for (size_t id = 0; id < program.FunctionsWithId.size(); id++) {
        program.FunctionsWithId[id]->Id = static_cast<int32_t>(id);
    }
}

void ShaderEmission::EmitOps(EmitterContext &context, const Block &block)
{
    const bool debugMode = context.GetTranslatorContext().HasFlag(TranslationFlags::DebugMode);
    for (size_t index = 0; index < block.Ops.size(); index++) {
        const InstOp &op = block.Ops[index];
        // Comes before the guard check, so the comments also show instructions that never run.
        if (debugMode) {
            EmitDebugComment(context, op);
        }
        const Guard guard(op);
        // An instruction that never runs adds no operations, and is not recorded as lost even if
        // it has no emitter.
        if (HasPredicateField(op) && guard.IsNever()) {
            continue;
        }

        // Set before the guard's branch, which belongs to the instruction as much as its own
        // operations do.
        context.CurrentOp = op;
        Operand *skipLabel = nullptr;
        bool markSkipLabel = false;
        if (!RunsUnwrapped(op, block)) {
            const bool isLast = index + 1 == block.Ops.size();
            // Skipping the last instruction of a block leads to where the block goes on, so the
            // label of its first successor serves as the target and is not marked here. In any
            // other position a new label is made and marked right after the instruction.
            if (isLast && block.HasNext() && !block.Successors.empty()) {
                skipLabel = context.EnsureBlockLabel(block.Successors[0]->Address).Label;
            } else {
                skipLabel = OperandHelper::Label();
                markSkipLabel = true;
            }
            Operand *predicate = OperandHelper::Register(guard.Index, RegisterType::Predicate);
            // The branch skips the instruction, so its sense is the opposite of the guard: an
            // instruction guarded by P is passed over when P is false, one guarded by not P when P
            // is true.
            if (guard.Inverted) {
                Insts::BranchIfTrue(context, skipLabel, predicate);
            } else {
                Insts::BranchIfFalse(context, skipLabel, predicate);
            }
        }

        // A word without emitter is recorded and translation goes on; a new skip label is still
        // marked below, so the guard's branch keeps its target.
        if (op.Emitter != nullptr) {
            op.Emitter(context);
        } else {
            context.GetTranslatorContext().RecordLostInstruction(
                op, LostInstruction::Reason::UnknownWord);
        }
        if (markSkipLabel) {
            context.Add(Operation::New(Instruction::MarkLabel, skipLabel, {}));
        }
    }
}

// "0x000010: 0xE24000000007000F Bra"; an instruction without emitter is named "???" and
// reported to the accessor's log.
void ShaderEmission::EmitDebugComment(EmitterContext &context, const InstOp &op)
{
    std::string_view name = Decoders::ToString(op.Name);
    if (op.Emitter == nullptr) {
        name = "???";
        context.GetTranslatorContext().GpuAccessor().Log("Invalid instruction at " +
                                                         CodeLayout::HexText(op.Address, 6) + " (" +
                                                         CodeLayout::HexText(op.Word, 16) + ").");
    }
    context.Add(CommentNode::New(CommentText::OfInstruction(op.Address, op.Word, name)));
}

void ShaderEmission::EmitOutputsInitialization(EmitterContext &context,
                                               const AttributeUsage &attributeUsage,
                                               ShaderStage stage)
{
    if (stage == ShaderStage::Compute) {
        return;
    }
    if (stage == ShaderStage::Fragment) {
        // Dual source blending also reads a second colour, at index 1, so it is zeroed in case the
        // shader does not write it. No other fragment output gets a default here.
        if (context.GetTranslatorContext().Definitions().GraphicsState().DualSourceBlend) {
            for (int component = 0; component < 4; component++) {
                Insts::Store(context, StorageKind::Output, IoVariable::FragmentOutputColor,
                             OperandHelper::Const(1), OperandHelper::Const(component),
                             OperandHelper::Const(0));
            }
        }
        return;
    }
    if (stage == ShaderStage::Vertex) {
        InitializeVertexOutputs(context);
    }

    // Bit 4 * location + component stands for one output component. When the components are not
    // known exactly, all four of each used location are added: location 5 sets bits 20 to 23. The
    // mask is widened to a bitset before the shift, which can reach 124 and would overflow an
    // integer.
    std::bitset<128> components = attributeUsage.OutputComponentsToInitialize;
    if (!attributeUsage.OutputComponentsExact) {
        for (int location = 0; location < UserAttributeCount; location++) {
            if ((attributeUsage.UsedOutputAttributes >> location & 1) != 0) {
                components |= std::bitset<128>(0xF) << (4 * location);
            }
        }
    }
    for (size_t bit = 0; bit < components.size(); bit++) {
        const int location = static_cast<int>(bit / 4);
        // Bit 22, for example, is component 2 of location 5. Passthrough attributes are left out
        // even when their bits are set.
        if (components[bit] && (attributeUsage.PassthroughAttributes >> location & 1) == 0) {
            InitializeOutputComponent(context, location, static_cast<int>(bit % 4), false);
        }
    }

    if (attributeUsage.NextStageInputsPerPatch) {
        for (int location : *attributeUsage.NextStageInputsPerPatch) {
            InitializeOutputAttribute(context, location, true);
        }
    }
    if (attributeUsage.NextStageInputsKnown) {
        for (int i = 0; i < MaxFreeUserAttributes; i++) {
            // Free attributes are asked for by their rank, and the first negative answer ends the
            // search.
            const int location = attributeUsage.GetFreeUserAttribute(true, i);
            if (location < 0) {
                break;
            }
            InitializeOutputAttribute(context, location, false);
        }
    }
}

void ShaderEmission::InitializeVertexOutputs(EmitterContext &context)
{
    // A w of 1 keeps the perspective division defined when the shader leaves the position
    // unwritten.
    const float position[] = {0.0f, 0.0f, 0.0f, 1.0f};
    for (int component = 0; component < 4; component++) {
        Insts::Store(context, StorageKind::Output, IoVariable::Position,
                     OperandHelper::Const(component), OperandHelper::ConstF(position[component]));
    }
    // One written distance is enough to give all eight a default, so those the shader leaves alone
    // hold 0, which clips nothing.
    if (context.Program().ClipDistancesWritten != 0) {
        for (int index = 0; index < ClipDistanceCount; index++) {
            Insts::Store(context, StorageKind::Output, IoVariable::ClipDistance,
                         OperandHelper::Const(index), OperandHelper::Const(0));
        }
    }
}

void ShaderEmission::InitializeOutputAttribute(EmitterContext &context, int location, bool perPatch)
{
    for (int component = 0; component < 4; component++) {
        InitializeOutputComponent(context, location, component, perPatch);
    }
}

void ShaderEmission::InitializeOutputComponent(EmitterContext &context, int location, int component,
                                               bool perPatch)
{
    const ShaderDefinitions &definitions = context.GetTranslatorContext().Definitions();
    const StorageKind kind = perPatch ? StorageKind::OutputPerPatch : StorageKind::Output;
    // An unwritten attribute reads as (0, 0, 0, 1). The integer 0 has the same bits as 0.0f, so it
    // needs no float constant.
    Operand *value = component == 3 ? OperandHelper::ConstF(1.0f) : OperandHelper::Const(0);
    // Each invocation of a tessellation control shader writes the outputs of its own vertex.
    Operand *vertex = nullptr;
    // Per-patch outputs belong to no single vertex, so vertex stays null for them, as it does in
    // the other stages.
    if (definitions.Stage() == ShaderStage::TessellationControl && !perPatch) {
        vertex =
            Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::InvocationId));
    }
    // The flag is set while decoding, so decoding has to be complete by now; otherwise these
    // stores could index the outputs differently from the array type that GetUserDefinedType
    // reports.
    if (definitions.IndexedOutputAccess()) {
        // The indexed outputs are one array of vec4 per vertex: like the attribute stores, the
        // store gives the location and the component as indexes of their own, after the vertex.
        Insts::Store(context, kind, IoVariable::UserDefined, vertex, OperandHelper::Const(location),
                     OperandHelper::Const(component), value);
    } else if (vertex != nullptr) {
        // The location comes first, as in every other access of a user attribute by location.
        Insts::Store(context, kind, IoVariable::UserDefined, OperandHelper::Const(location), vertex,
                     OperandHelper::Const(component), value);
    } else {
        Insts::Store(context, kind, IoVariable::UserDefined, OperandHelper::Const(location),
                     OperandHelper::Const(component), value);
    }
}

} // namespace Corvane::Graphics::Shader::Translation
