/*
 * Turns a structured shader program into the bytes of a SPIR-V module. Generate opens a context on
 * pooled records, emits capabilities, declarations and function headers, then generates the bodies
 * and writes the module. A body is produced by walking its tree of blocks: assignments and
 * operations become instructions, while entering and leaving a block emits the labels, merges and
 * branches of structured control flow. The context carries the shared state: the builder, the
 * function table, the loop targets and the labels of each block. Function 0 is the entry point and
 * alone receives the interface and execution modes.
 */
#include "Corvane.Graphics.Shader/CodeGen/Spirv/SpirvGenerator.h"

#include <array>
#include <memory>
#include <string>

#include "Corvane.Graphics.Shader/CodeGen/ModuleCopies.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Declarations.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/EnumConversion.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"
#include "Vantor/ObjectPool.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;
using StructuredIr::AstBlock;
using StructuredIr::AstBlockType;
using StructuredIr::IAstNode;
using StructuredIr::StructuredProgramInfo;
using Vantor::Capability;
using Vantor::ExecutionMode;

namespace
{

// The record pools shared by all generations: at most one idle pool of each kind is kept.
template <typename Pool>
Vantor::ObjectPool<Pool> &SharedPool()
{
    // A function-local static gives one pool holder per Pool type, made on first use and kept
    // until the process ends. The lambda makes a new pool when none is idle.
    static Vantor::ObjectPool<Pool> pool([] { return std::make_unique<Pool>(1000, 200); }, 1);
    return pool;
}

// A pool goes back trimmed to the chunks of a large module (256 chunks of 200 records, about
// 5 MB of instructions: a debug-mode module of 10,000 guest instructions takes some 40,000), so
// that one huge shader does not keep its records for the rest of a serve session while the
// large ones do not make and free their records anew on every job.
constexpr size_t RetainedPoolChunks = 256;

// Takes ownership of the pool. Trimming must come before the release, because a released pool may
// be handed to another generation at once. The limit of 256 chunks with 200 records keeps up to
// 51,200 records.
template <typename Pool>
void ReleaseTrimmed(std::unique_ptr<Pool> pool)
{
    pool->Trim(RetainedPoolChunks);
    SharedPool<Pool>().Release(std::move(pool));
}

// Ignores location and component, so a match at any location counts. The storage kind must be
// equal: a per-patch output does not answer a query for Output.
bool HasIoDefinition(const StructuredProgramInfo &program, StorageKind storageKind,
                     IoVariable variable)
{
    for (const StructuredIr::IoDefinition &definition : program.IoDefinitions)
        if (definition.StorageKind == storageKind && definition.IoVariable == variable)
            return true;
    return false;
}

// True if at least one bit of helper is set, so a mask of several helpers asks for any of them,
// not for all.
bool HasHelper(const StructuredProgramInfo &program, StructuredIr::HelperFunctionsMask helper)
{
    return (program.UsedHelperFunctions & helper) != StructuredIr::HelperFunctionsMask::None;
}

// The block's last node is an operation of one of the instructions.
bool EndsWith(const AstBlock *block, std::initializer_list<Instruction> instructions)
{
    // An empty block has no last node and gives false. So does a block whose last node is a nested
    // block, even if that one returns on each path: the SPIR-V block after the merge still needs
    // its own terminator.
    IAstNode *last = block->Last();
    StructuredIr::AstOperation *operation = last == nullptr ? nullptr : last->AsOperation();
    if (operation == nullptr)
        return false;
    // Flag bits are masked off, so an instruction combined with a type flag still matches its
    // plain name in the list.
    const Instruction code = operation->Inst & Instruction::Mask;
    for (Instruction instruction : instructions)
        if (code == instruction)
            return true;
    return false;
}

// The block has ended its SPIR-V block already: nothing may be appended to it.
bool EndsInTerminator(const AstBlock *block)
{
    return EndsWith(block, {Instruction::Discard, Instruction::LoopBreak, Instruction::LoopContinue,
                            Instruction::Return});
}

// Accepts a null node, which is what Next gives at the end of a parent, so OnBlockLeft can pass it
// on unchecked.
bool IsElseBlock(IAstNode *node)
{
    AstBlock *block = node == nullptr ? nullptr : node->AsBlock();
    return block != nullptr &&
           (block->Type() == AstBlockType::Else || block->Type() == AstBlockType::ElseIf);
}

} // namespace

// The program is changed as well as read, since an input may be added to its IoDefinitions. If any
// step throws, no bytes are returned and both pools are freed with the context instead of being
// reused.
std::vector<uint8_t> SpirvGenerator::Generate(StructuredProgramInfo &program,
                                              const CodeGenParameters &parameters)
{
    TranslationBudget::Enter(TranslationBudget::Stage::SpirvGeneration);
    auto &instructionPools = SharedPool<Vantor::Module::InstructionPool>();
    auto &literalPools = SharedPool<Vantor::Module::LiteralPool>();
    CodeGenContext context(program, instructionPools.Allocate(), literalPools.Allocate(),
                           parameters);

    AddCapabilitiesAndExtensions(context, program);
    // Must run before DeclareAll, which makes the variables. Location and component are 0, the key
    // that GetScalarInput looks up, so a later read of the lane id finds its declaration.
    if (HasHelper(program, StructuredIr::HelperFunctionsMask::SwizzleAdd))
        program.IoDefinitions.Add({StorageKind::Input, IoVariable::SubgroupLaneId, 0, 0});
    Declarations::DeclareAll(context, program);
    DeclareFunctions(context, program);
    // Starts after all headers exist, so a body can call a function with a higher index than its
    // own.
    for (size_t index = 0; index < program.Functions.size(); ++index)
        GenerateFunction(context, static_cast<int>(index));

    TranslationBudget::Enter(TranslationBudget::Stage::ModuleWriting);
    // Written while the context still owns both pools, because the instructions being serialised
    // live in their records. The pools are taken out only afterwards.
    std::vector<uint8_t> module = context.Generate();
    // Only a finished module gives its pools back; one that threw drops them with the context.
    ReleaseTrimmed(context.TakeInstructionPool());
    ReleaseTrimmed(context.TakeLiteralPool());
    // Passed with an explicit length, since SPIR-V words contain zero bytes that would end a C
    // string early.
    ModuleCopies::Keep({reinterpret_cast<const char *>(module.data()), module.size()}, "spv");
    return module;
}

// Capabilities must cover what declarations and bodies emit later. Host-dependent ones are added
// under the host's own flags, because a driver may reject a module that declares a capability it
// does not support.
void SpirvGenerator::AddCapabilitiesAndExtensions(CodeGenContext &context,
                                                  const StructuredProgramInfo &program)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const Translation::HostCapabilities &host = context.HostCapabilities;
    context.AddCapability(Capability::Shader);
    context.SetMemoryModel(Vantor::AddressingModel::Logical, Vantor::MemoryModel::GLSL450);
    // The subgroup operations and image kinds any shader may use; the relative shuffles (up
    // and down) need a capability of their own.
    for (Capability capability :
         {Capability::GroupNonUniformBallot, Capability::GroupNonUniformShuffle,
          Capability::GroupNonUniformShuffleRelative, Capability::GroupNonUniformVote,
          Capability::ImageBuffer, Capability::ImageGatherExtended, Capability::ImageQuery,
          Capability::SampledBuffer})
        context.AddCapability(capability);
    if (host.SupportsShaderFloat64)
        context.AddCapability(Capability::Float64);
    // The same condition adds the Xfb execution mode in AddExecutionModes. The two must stay in
    // step, since the mode is invalid without this capability.
    if (definitions.TransformFeedbackEnabled() && definitions.LastInVertexPipeline())
        context.AddCapability(Capability::TransformFeedback);

    const ShaderStage stage = definitions.Stage();
    switch (stage) {
    case ShaderStage::Vertex:
        context.AddCapability(Capability::DrawParameters);
        break;
    case ShaderStage::TessellationControl:
    case ShaderStage::TessellationEvaluation:
        context.AddCapability(Capability::Tessellation);
        break;
    case ShaderStage::Geometry:
        context.AddCapability(Capability::Geometry);
        if (HasIoDefinition(program, StorageKind::Output, IoVariable::ViewportIndex))
            context.AddCapability(Capability::MultiViewport);
        // Both are needed: the shader must be a passthrough one and the host must support the
        // extension. Without host support the module is declared as an ordinary geometry shader.
        if (definitions.GpPassthrough() && host.SupportsGeometryShaderPassthrough) {
            context.AddExtension("SPV_NV_geometry_shader_passthrough");
            context.AddCapability(Capability::GeometryShaderPassthroughNV);
        }
        break;
    case ShaderStage::Fragment:
        // Reading Layer or PrimitiveId in a fragment shader needs the Geometry capability,
        // although no geometry shader is involved.
        if (HasIoDefinition(program, StorageKind::Input, IoVariable::Layer) ||
            HasIoDefinition(program, StorageKind::Input, IoVariable::PrimitiveId))
            context.AddCapability(Capability::Geometry);
        if (HasIoDefinition(program, StorageKind::Input, IoVariable::ViewportIndex))
            context.AddCapability(Capability::MultiViewport);
        // Added for fragment shaders on any host that supports it, whether or not the shader uses
        // the interlock. The execution mode is stricter and also requires the FSI helper.
        if (host.SupportsFragmentShaderInterlock) {
            context.AddCapability(Capability::FragmentShaderPixelInterlockEXT);
            context.AddExtension("SPV_EXT_fragment_shader_interlock");
        }
        break;
    default:
        break;
    }

    // A geometry shader may write these outputs with its own capabilities. The earlier stages need
    // the extension, so Geometry is left out of this test.
    if ((stage == ShaderStage::Vertex || stage == ShaderStage::TessellationControl ||
         stage == ShaderStage::TessellationEvaluation) &&
        (HasIoDefinition(program, StorageKind::Output, IoVariable::Layer) ||
         HasIoDefinition(program, StorageKind::Output, IoVariable::ViewportIndex))) {
        context.AddExtension("SPV_EXT_shader_viewport_index_layer");
        context.AddCapability(Capability::ShaderViewportIndexLayerEXT);
    }
    if (HasIoDefinition(program, StorageKind::Output, IoVariable::ViewportMask)) {
        context.AddExtension("SPV_NV_viewport_array2");
        context.AddCapability(Capability::ShaderViewportMaskNV);
    }
}

// Creates the type and OpFunction of each function but no body. In and out arguments alike become
// pointers to Function storage, so a callee can write its results through them: two in and one out
// argument give three pointer parameters.
void SpirvGenerator::DeclareFunctions(CodeGenContext &context, const StructuredProgramInfo &program)
{
    for (size_t index = 0; index < program.Functions.size(); ++index) {
        const StructuredIr::StructuredFunction &function = program.Functions[index];
        Vantor::Instruction *returnType = context.GetType(function.ReturnType());
        std::vector<Vantor::Instruction *> parameterTypes;
        const size_t count = function.InArguments().size() + function.OutArguments().size();
        for (size_t argument = 0; argument < count; ++argument)
            parameterTypes.push_back(context.TypePointer(
                Vantor::StorageClass::Function,
                context.GetType(function.GetArgumentType(static_cast<int>(argument)))));
        Vantor::Instruction *functionType = context.TypeFunction(returnType, parameterTypes);
        Vantor::Instruction *opFunction =
            context.Function(returnType, Vantor::FunctionControlMask::None, functionType);
        // Keyed by position in program.Functions, the number GenerateFunction is called with. The
        // entry keeps a pointer into program, so that list must not grow or move during
        // generation.
        context.Functions.Add(static_cast<int32_t>(index), {&function, opFunction});
    }
}

// The order follows SPIR-V's layout of a function: OpFunction, then its parameters, then the first
// label, then the local variables, then the code. Parameters after a label, or variables after
// other instructions of the first block, would make the module invalid.
void SpirvGenerator::GenerateFunction(CodeGenContext &context, int index)
{
    const auto [function, opFunction] = context.Functions.At(index);
    context.CurrentFunction = function;
    context.AddFunction(opFunction);
    context.StartFunction(index == 0);
    Declarations::DeclareParameters(context, *function);
    context.EnterBlock(function->MainBlock());
    Declarations::DeclareLocals(context, *function);
    GenerateBlock(context, function->MainBlock());
    // Adds the return that the structured code leaves implicit. A main block that ends in a return
    // or discard is closed already, and a second terminator would stand outside any block. An
    // empty function also gets its return here.
    if (!EndsWith(function->MainBlock(), {Instruction::Return, Instruction::Discard}))
        context.Return();
    context.FunctionEnd();
    if (index == 0) {
        AddEntryPoint(context, opFunction);
        AddExecutionModes(context, opFunction);
    }
}

void SpirvGenerator::AddEntryPoint(CodeGenContext &context, Vantor::Instruction *function)
{
    const std::vector<Vantor::Instruction *> interface = context.GetMainInterface();
    // The qualified name calls the module builder's AddEntryPoint instead of this class's own
    // method of that name. The host has to name "main" when it creates the pipeline.
    context.Module::AddEntryPoint(EnumConversion::Convert(context.Definitions.Stage()), function,
                                  "main", interface);
}

// A mode is emitted for the entry point only. Modes with operands go through addWith or a literal
// array, and the others through add.
void SpirvGenerator::AddExecutionModes(CodeGenContext &context, Vantor::Instruction *function)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const GpuGraphicsState &state = definitions.GraphicsState();
    const StructuredProgramInfo &program = context.Program;
    auto add = [&](ExecutionMode mode) { context.AddExecutionMode(function, mode); };
    auto addWith = [&](ExecutionMode mode, int32_t value) {
        const std::array<int32_t, 1> parameters = {value};
        context.AddExecutionMode(function, mode, parameters);
    };

    switch (definitions.Stage()) {
    case ShaderStage::Compute: {
        const std::array<int32_t, 3> size = {definitions.ComputeLocalSizeX(),
                                             definitions.ComputeLocalSizeY(),
                                             definitions.ComputeLocalSizeZ()};
        context.AddExecutionMode(function, ExecutionMode::LocalSize, size);
        break;
    }
    case ShaderStage::TessellationControl:
        // A control shader runs once per output vertex, so the number of threads per patch is also
        // the patch's vertex count: 3 threads make a patch of 3 vertices.
        addWith(ExecutionMode::OutputVertices, definitions.ThreadsPerInputPrimitive());
        break;
    case ShaderStage::TessellationEvaluation: {
        switch (state.TessPatchType) {
        case TessPatchType::Isolines:
            add(ExecutionMode::Isolines);
            break;
        case TessPatchType::Triangles:
            add(ExecutionMode::Triangles);
            break;
        case TessPatchType::Quads:
            add(ExecutionMode::Quads);
            break;
        }
        switch (state.TessSpacing) {
        case TessSpacing::EqualSpacing:
            add(ExecutionMode::SpacingEqual);
            break;
        case TessSpacing::FractionalEvenSpacing:
            add(ExecutionMode::SpacingFractionalEven);
            break;
        case TessSpacing::FractionalOddSpacing:
            add(ExecutionMode::SpacingFractionalOdd);
            break;
        }
        // Vulkan's tessellation domain has y pointing the other way.
        const bool clockwise =
            state.TessClockwise != (context.TargetApi == Translation::TargetGraphicsApi::Vulkan);
        add(clockwise ? ExecutionMode::VertexOrderCw : ExecutionMode::VertexOrderCcw);
        break;
    }
    case ShaderStage::Geometry: {
        // Indexed by the numeric value of the input topology, so the entries must keep the enum's
        // order: value 3 selects Triangles. Values from 5 up are refused below, before they can
        // read past the array.
        static constexpr std::array<ExecutionMode, 5> InputModes = {
            ExecutionMode::InputPoints, ExecutionMode::InputLines,
            ExecutionMode::InputLinesAdjacency, ExecutionMode::Triangles,
            ExecutionMode::InputTrianglesAdjacency};
        const auto input = static_cast<uint32_t>(definitions.InputTopology());
        if (input >= InputModes.size())
            throw InvalidOperationException("Invalid input topology \"" + std::to_string(input) +
                                            "\".");
        add(InputModes[input]);
        // The thread count means repeated runs of the whole shader here, whereas for tessellation
        // control it sets the output vertices.
        addWith(ExecutionMode::Invocations, definitions.ThreadsPerInputPrimitive());
        switch (definitions.OutputTopology()) {
        case OutputTopology::PointList:
            add(ExecutionMode::OutputPoints);
            break;
        case OutputTopology::LineStrip:
            add(ExecutionMode::OutputLineStrip);
            break;
        case OutputTopology::TriangleStrip:
            add(ExecutionMode::OutputTriangleStrip);
            break;
        default:
            throw InvalidOperationException(
                "Invalid output topology \"" +
                std::to_string(static_cast<uint32_t>(definitions.OutputTopology())) + "\".");
        }
        addWith(ExecutionMode::OutputVertices, definitions.MaxOutputVertices());
        break;
    }
    case ShaderStage::Fragment:
        add(state.FragCoordOriginUpperLeft ? ExecutionMode::OriginUpperLeft
                                           : ExecutionMode::OriginLowerLeft);
        // A shader that writes its depth must declare this mode; SPIR-V does not allow the
        // FragDepth output without it.
        if (HasIoDefinition(program, StorageKind::Output, IoVariable::FragmentOutputDepth))
            add(ExecutionMode::DepthReplacing);
        if (state.ForceEarlyFragmentTests)
            add(ExecutionMode::EarlyFragmentTests);
        // Tests the host flag as well as the helper, because on a host without the interlock the
        // begin and end instructions are not emitted and the mode's capability is not declared.
        if (HasHelper(program, StructuredIr::HelperFunctionsMask::FSI) &&
            context.HostCapabilities.SupportsFragmentShaderInterlock)
            add(ExecutionMode::PixelInterlockOrderedEXT);
        break;
    default:
        break;
    }
    if (definitions.TransformFeedbackEnabled() && definitions.LastInVertexPipeline())
        add(ExecutionMode::Xfb);
}

void SpirvGenerator::GenerateBlock(CodeGenContext &context, AstBlock *block)
{
    // Loop targets belong to one function, so those of the previous function are dropped before
    // its successor's loops are recorded.
    context.LoopTargets.clear();
    StructuredIr::AstBlockVisitor visitor(block);
    // Both handlers are attached before the walk starts. They open and close the SPIR-V blocks
    // into which the instructions of the loop below are appended, so a missed event would leave
    // code without a label or a terminator.
    visitor.BlockEntered.Add([&context](const StructuredIr::BlockVisitationEventArgs &args) {
        OnBlockEntered(context, args.Block);
    });
    visitor.BlockLeft.Add([&context](const StructuredIr::BlockVisitationEventArgs &args) {
        OnBlockLeft(context, args.Block);
    });
    for (IAstNode *node : visitor.Visit()) {
        // Nodes that are neither assignments nor operations produce nothing here; nested blocks
        // are dealt with by the two handlers.
        if (StructuredIr::AstAssignment *assignment = node->AsAssignment())
            GenerateAssignment(context, *assignment);
        else if (StructuredIr::AstOperation *operation = node->AsOperation())
            Instructions::Generate(context, *operation);
    }
}

void SpirvGenerator::GenerateAssignment(CodeGenContext &context,
                                        const StructuredIr::AstAssignment &assignment)
{
    StructuredIr::AstOperand *destination = assignment.Destination()->AsOperand();
    if (destination == nullptr)
        throw NotImplementedException("The destination of an assignment is not an operand.");
    // The source is requested in the destination's type, so that the stored value matches what the
    // pointer refers to.
    Vantor::Instruction *value = context.Get(destination->VarType, assignment.Source());
    Vantor::Instruction *pointer;
    // Locals are looked up by the operand object itself and arguments by their number. Two
    // distinct operand objects are therefore two keys in the table of locals, even if their
    // contents are equal.
    if (destination->Type == OperandType::LocalVariable)
        pointer = context.Locals.At(destination);
    else if (destination->Type == OperandType::Argument)
        pointer = context.Arguments.At(destination->Value);
    else
        throw NotImplementedException(MemberNames::Of(destination->Type));
    context.Store(pointer, value);
}

// A structured block may span several SPIR-V blocks, one for each time it is entered, as code
// resumes in the parent after a child. The label at index EntryCount belongs to the entry still to
// come, so branches can name it in advance. As long as the block is not entered again, repeated
// calls ask for the same index.
Vantor::Instruction *SpirvGenerator::GetNextLabel(CodeGenContext &context, const AstBlock *block)
{
    CodeGenContext::BlockState &state = context.GetBlockStateLazy(block);
    return state.GetLabel(context, state.EntryCount);
}

void SpirvGenerator::OnBlockEntered(CodeGenContext &context, AstBlock *block)
{
    const AstBlock *parent = block->Parent();
    if (block->Type() == AstBlockType::If) {
        IAstNode *next = block->Next();
        // Without an else the false edge goes to the parent's next label, which is also the merge
        // label: a false condition simply skips the block.
        const AstBlock *falseTarget = next != nullptr && next->AsBlock() != nullptr &&
                                              next->AsBlock()->Type() == AstBlockType::Else
                                          ? next->AsBlock()
                                          : parent;
        // The condition must be computed before the merge instruction, because SPIR-V requires
        // OpSelectionMerge to stand directly before the branch.
        Vantor::Instruction *condition = context.Get(AggregateType::Bool, block->Condition());
        context.SelectionMerge(GetNextLabel(context, parent), Vantor::SelectionControlMask::None);
        context.BranchConditional(condition, GetNextLabel(context, block),
                                  GetNextLabel(context, falseTarget));
    } else if (block->Type() == AstBlockType::DoWhile) {
        // Only reserves an id. The label is placed in OnBlockLeft, after the body, but the merge
        // instruction has to name it here.
        Vantor::Instruction *continueTarget = context.Label();
        // The header is a separate SPIR-V block holding just the merge and a branch to the body.
        // The back edge must return to the block with OpLoopMerge, so the body's first label
        // cannot serve as its target.
        Vantor::Instruction *header = context.NewBlock();
        if (!context.LoopTargets.emplace(block, CodeGenContext::LoopTarget{header, continueTarget})
                 .second)
            throw ArgumentException("A loop block is entered a second time.");
        context.LoopMerge(GetNextLabel(context, parent), continueTarget,
                          Vantor::LoopControlMask::None);
        // Index 0 is the body's first entry, which EnterBlock opens next.
        context.Branch(context.GetBlockStateLazy(block).GetLabel(context, 0));
    }
    context.EnterBlock(block);
}

void SpirvGenerator::OnBlockLeft(CodeGenContext &context, AstBlock *block)
{
    const AstBlock *parent = block->Parent();
    // The outermost block has nothing to branch to; GenerateFunction ends it with a return.
    if (parent == nullptr)
        return;
    if (block->Type() != AstBlockType::DoWhile) {
        if (!EndsInTerminator(block))
            context.Branch(GetNextLabel(context, parent));
    } else {
        // Recorded when the loop was entered; at throws if that never happened.
        const CodeGenContext::LoopTarget &target = context.LoopTargets.at(block);
        // A body that ended in a break, continue or return has closed its SPIR-V block.
        if (!EndsInTerminator(block))
            context.Branch(target.ContinueTarget);
        // Placed even if the body cannot fall through to it, since the loop's merge instruction
        // already names this label. The condition is evaluated inside this block, so it runs after
        // each pass and the body executes at least once.
        context.AddLabel(target.ContinueTarget);
        Vantor::Instruction *condition = context.Get(AggregateType::Bool, block->Condition());
        context.BranchConditional(condition, target.Header, GetNextLabel(context, parent));
    }
    // With an else to follow, the parent is not resumed yet. Both arms then branch to the same
    // next label of the parent, the one named as merge target; entering the parent between them
    // would give the else arm a different one.
    if (!IsElseBlock(block->Next()))
        context.EnterBlock(parent);
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
