// Whole shaders built with the module builder, each accepted by spirv-val (Vulkan 1.1) and
// disassembled by spirv-dis to the opcode and extended instruction names our enumerations give.
#include "Vantor/Module.h"

#include "tests/translator/support/spirv_tools.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

// The names of this file, apart from those of the other test files of its batch.
namespace shader_test
{

namespace
{

using namespace Vantor;

// SPIR-V 1.3, the highest version that Vulkan 1.1 accepts without extensions.
constexpr uint32_t Spirv13 = 0x00010300;

// The enumeration list is included with a macro that turns each entry into a pair of its value and
// its spelled name. A wrong number in the list therefore shows up as a name that differs from the
// disassembler's.
const std::map<uint32_t, std::string> OpNames = {
#define VANTOR_OP(name, value) {value, #name},
#include "Vantor/Spirv.def"
};

// The same list read a second time for the extended instructions. They need a map of their own
// because their numbers overlap with the opcodes.
const std::map<uint32_t, std::string> GlslNames = {
#define VANTOR_GLSL_STD_450(name, value) {value, #name},
#include "Vantor/Spirv.def"
};

// spirv-val accepts the module, and spirv-dis names each instruction (and each GLSL.std.450
// instruction) as our enumerations do.
void ExpectValidShader(const std::vector<uint8_t> &module)
{
    EXPECT_TRUE(spirv_valid(module));
    const auto ours = spirv_instructions(module);
    const auto theirs = spirv_disassembled_instructions(module);
    // The loop pairs the two lists by index, so it must not start when their lengths differ. An
    // ASSERT in this helper leaves the helper and not the calling test, which goes on with its
    // next statement.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        const uint32_t opcode = ours[i][0] & 0xFFFF;
        // Checked before the lookups, since at() throws on a missing key and the failure would
        // then not tell which opcode was unknown.
        ASSERT_TRUE(OpNames.contains(opcode)) << "opcode " << opcode;
        EXPECT_EQ(theirs[i][0], OpNames.at(opcode)) << "instruction " << i;
        // OpExtInst alone would hide which function was called. In the binary the instruction
        // number is word 4, after the result type, result id and set; in the split disassembly its
        // name is entry 3.
        if (OpNames.at(opcode) == "OpExtInst") {
            ASSERT_GE(theirs[i].size(), 4u);
            EXPECT_EQ(theirs[i][3], GlslNames.at(ours[i][4])) << "instruction " << i;
        }
    }
}

// The types most shaders here use.
struct Types {
    explicit Types(Module &module)
        : Void(module.TypeVoid()), Bool(module.TypeBool()), Float(module.TypeFloat(32)),
          Int(module.TypeInt(32, 1)), Uint(module.TypeInt(32, 0)),
          Vec2(module.TypeVector(Float, 2)), Vec4(module.TypeVector(Float, 4)),
          IVec2(module.TypeVector(Int, 2)), UVec4(module.TypeVector(Uint, 4))
    {
    }

    // The declaration order matters: members are initialised in this order, and the vector types
    // are built from Float, Int and Uint, which must therefore come before them.
    Instruction *Void, *Bool, *Float, *Int, *Uint, *Vec2, *Vec4, *IVec2, *UVec4;
};

// The shader capability, the memory model of the translator, and main's OpFunction, placed,
// with its first block open.
Instruction *BeginMain(Module &module, const Types &types)
{
    // The entry point is left to the caller. A graphics shader has to list its input and output
    // variables there, and they do not exist yet at this stage.
    module.AddCapability(Capability::Shader);
    module.SetMemoryModel(AddressingModel::Logical, MemoryModel::GLSL450);
    Instruction *main =
        module.Function(types.Void, FunctionControlMask::None, module.TypeFunction(types.Void, {}));
    module.Name(main, "main");
    module.AddFunction(main);
    // Opens the first block, so instructions added after BeginMain go into main until EndMain
    // closes it.
    module.AddLabel(module.Label());
    return main;
}

// Terminates the block that is open at this moment, which in a shader with branches is the last
// merge block and not the first block of main.
void EndMain(Module &module)
{
    module.Return();
    module.FunctionEnd();
}

Instruction *BeginCompute(Module &module, const Types &types)
{
    Instruction *main = BeginMain(module, types);
    // The interface list is empty because in SPIR-V 1.3 it names input and output variables only.
    // Storage buffers and Private variables, which the compute tests use, are not listed.
    module.AddEntryPoint(ExecutionModel::GLCompute, main, "main", {});
    module.AddExecutionMode(main, ExecutionMode::LocalSize, std::array{64, 1, 1});
    return main;
}

// A variable's type is a pointer to the stored type, and the storage class of that pointer must
// equal the variable's own. Taking both from one argument keeps them in step. The call also places
// the variable, which gives it its id, and may be made while a function is open.
Instruction *Global(Module &module, Instruction *type, StorageClass storageClass, const char *name)
{
    Instruction *variable = module.Variable(module.TypePointer(storageClass, type), storageClass);
    module.Name(variable, name);
    return module.AddGlobalVariable(variable);
}

// The set is fixed at 0, so variables in one module are told apart by their binding number alone,
// and the caller has to pass different ones.
void Bind(Module &module, Instruction *variable, int32_t binding)
{
    module.Decorate(variable, Decoration::DescriptorSet, module.Literal(0));
    module.Decorate(variable, Decoration::Binding, module.Literal(binding));
}

// A storage buffer of one runtime array of unsigned integers, as the translator declares one.
Instruction *UintBuffer(Module &module, const Types &types, int32_t binding)
{
    Instruction *array = module.TypeRuntimeArray(types.Uint);
    // The elements are 4 byte integers packed without gaps. Vulkan demands an explicit stride for
    // an array in a buffer, as it demands the member offset below.
    module.Decorate(array, Decoration::ArrayStride, module.Literal(4));
    // A runtime array cannot be the type of a buffer variable itself in Vulkan; it has to be the
    // last member of a structure. For this reason an access to an element takes two indexes, first
    // the member and then the element.
    Instruction *block = module.TypeStruct(std::array{array});
    // BufferBlock together with the Uniform storage class is the older way to declare a storage
    // buffer. Pointers into the buffer must use Uniform too.
    module.Decorate(block, Decoration::BufferBlock);
    module.MemberDecorate(block, 0, Decoration::Offset, module.Literal(0));
    Instruction *buffer = Global(module, block, StorageClass::Uniform, "buffer");
    Bind(module, buffer, binding);
    return buffer;
}

// The parameter type picks the unsigned overload of Literal. Asking twice for a value gives the
// same constant, so tests call this wherever they need a number instead of keeping the result.
Instruction *UintConstant(Module &module, const Types &types, uint32_t value)
{
    return module.Constant(types.Uint, module.Literal(value));
}

Instruction *IntConstant(Module &module, const Types &types, int32_t value)
{
    return module.Constant(types.Int, module.Literal(value));
}

Instruction *FloatConstant(Module &module, const Types &types, float value)
{
    return module.Constant(types.Float, module.Literal(value));
}

TEST(VantorShader, ComputeShaderWritesAConstantToAStorageBuffer)
{
    Module module(Spirv13);
    const Types types(module);
    BeginCompute(module, types);
    Instruction *buffer = UintBuffer(module, types, 0);
    Instruction *zero = IntConstant(module, types, 0);
    // The first index selects member 0 of the block, the array, and the second its element 0. The
    // result type is a pointer to the element, in the storage class of the buffer.
    Instruction *element = module.AccessChain(module.TypePointer(StorageClass::Uniform, types.Uint),
                                              buffer, zero, zero);
    module.Store(element, UintConstant(module, types, 42));
    EndMain(module);

    const std::vector<uint8_t> bytes = module.Generate();
    ExpectValidShader(bytes);
    const std::string text = spirv_disassemble(bytes);
    // The disassembler prints ids as plain numbers. If the unsigned type had id 5, the text
    // searched for would be OpConstant %5 42, which ties the value to its type as well.
    EXPECT_NE(text.find("OpConstant %" + std::to_string(types.Uint->GetId()) + " 42"),
              std::string::npos)
        << text;
}

TEST(VantorShader, FragmentShaderWritesAColour)
{
    Module module(Spirv13);
    const Types types(module);
    Instruction *main = BeginMain(module, types);
    // Declared after main was opened. The module still writes the variable and its decoration
    // ahead of the function.
    Instruction *colour = Global(module, types.Vec4, StorageClass::Output, "colour");
    module.Decorate(colour, Decoration::Location, module.Literal(0));
    module.Store(colour, module.ConstantComposite(types.Vec4,
                                                  std::array{FloatConstant(module, types, 0.25f),
                                                             FloatConstant(module, types, 0.5f),
                                                             FloatConstant(module, types, 0.75f),
                                                             FloatConstant(module, types, 1.0f)}));
    EndMain(module);
    // Added last, when the output variable exists, since the interface has to name it. Vulkan also
    // requires fragment shaders to state the upper left origin.
    module.AddEntryPoint(ExecutionModel::Fragment, main, "main", std::array{colour});
    module.AddExecutionMode(main, ExecutionMode::OriginUpperLeft);

    ExpectValidShader(module.Generate());
}

// A function that takes a pointer and returns a value, with a selection and a loop in the shape
// the generator writes, called from main.
TEST(VantorShader, StructuredControlFlowAndFunctionCalls)
{
    Module module(Spirv13);
    const Types types(module);
    // One pointer type serves the argument in main, the parameter and the counter. The call is
    // valid because the argument and the parameter have the same type.
    Instruction *pointerType = module.TypePointer(StorageClass::Function, types.Uint);
    // Created before main but placed after it. The call in main thus refers to a function whose
    // body is not there yet, which SPIR-V allows.
    Instruction *helper = module.Function(types.Uint, FunctionControlMask::DontInline,
                                          module.TypeFunction(types.Uint, std::array{pointerType}));
    BeginCompute(module, types);
    // SPIR-V wants the variables of a function at the start of its first block, so this comes
    // before the first store. The same holds for the counter in the helper.
    Instruction *argument =
        module.AddLocalVariable(module.Variable(pointerType, StorageClass::Function));
    module.Store(argument, UintConstant(module, types, 5));
    Instruction *result = module.FunctionCall(types.Uint, helper, std::array{argument});
    Instruction *buffer = UintBuffer(module, types, 0);
    Instruction *zero = IntConstant(module, types, 0);
    module.Store(module.AccessChain(module.TypePointer(StorageClass::Uniform, types.Uint), buffer,
                                    std::array{zero, zero}),
                 result);
    EndMain(module);

    // Possible only now that main has ended, because functions cannot be nested. The parameter
    // must follow directly, before the first label.
    module.AddFunction(helper);
    Instruction *parameter = module.FunctionParameter(pointerType);
    module.AddLabel(module.Label());
    Instruction *counter =
        module.AddLocalVariable(module.Variable(pointerType, StorageClass::Function));
    Instruction *ten = UintConstant(module, types, 10);
    module.Store(counter, UintConstant(module, types, 0));

    // if (*parameter > 10) *parameter -= 10; else *parameter += 10;
    Instruction *value = module.Load(types.Uint, parameter);
    Instruction *merge = module.Label();
    Instruction *then = module.Label();
    Instruction *otherwise = module.Label();
    Instruction *greater = module.UGreaterThan(types.Bool, value, ten);
    // The merge instruction must stand directly before the branch that ends the block, which is
    // why the comparison is computed ahead of it.
    module.SelectionMerge(merge, SelectionControlMask::None);
    module.BranchConditional(greater, then, otherwise);
    module.AddLabel(then);
    module.Store(parameter, module.ISub(types.Uint, value, ten));
    // Both branches end by jumping to the declared merge block. A block may not run on into the
    // next one without a terminator.
    module.Branch(merge);
    module.AddLabel(otherwise);
    module.Store(parameter, module.IAdd(types.Uint, value, ten));
    module.Branch(merge);
    module.AddLabel(merge);

    // do { ++counter; } while (counter < 4);
    Instruction *header = module.Label();
    Instruction *body = module.Label();
    Instruction *continueTarget = module.Label();
    Instruction *loopMerge = module.Label();
    // The header needs a block of its own, because the loop jumps back to its label. The merge
    // block of the selection is therefore closed with a branch into it.
    module.Branch(header);
    module.AddLabel(header);
    // Names the block after the loop and the block that jumps back. The one backward branch has to
    // come from the continue target, so the condition is tested there and not in the body.
    module.LoopMerge(loopMerge, continueTarget, LoopControlMask::None);
    module.Branch(body);
    module.AddLabel(body);
    module.Store(counter, module.IAdd(types.Uint, module.Load(types.Uint, counter),
                                      UintConstant(module, types, 1)));
    module.Branch(continueTarget);
    module.AddLabel(continueTarget);
    // The counter has been raised by the time it is tested: after the passes it reads 1, 2, 3 and
    // 4, and the fourth value ends the loop.
    module.BranchConditional(module.ULessThan(types.Bool, module.Load(types.Uint, counter),
                                              UintConstant(module, types, 4)),
                             header, loopMerge);
    module.AddLabel(loopMerge);
    // The parameter is loaded again because the earlier value still stands for what was read
    // before the selection. For the argument 5 the sum is 4 + 15 = 19. C++ does not fix which of
    // the two loads is written first, and either order is valid.
    module.ReturnValue(module.IAdd(types.Uint, module.Load(types.Uint, counter),
                                   module.Load(types.Uint, parameter)));
    module.FunctionEnd();

    ExpectValidShader(module.Generate());
}

TEST(VantorShader, GlslExtendedInstructions)
{
    Module module(Spirv13);
    const Types types(module);
    BeginCompute(module, types);
    // Needed by the double type and the double packing below. It can be added with the function
    // already open, since capabilities are written at the front.
    module.AddCapability(Capability::Float64);
    Instruction *f = FloatConstant(module, types, 0.5f);
    Instruction *i = IntConstant(module, types, -3);
    Instruction *u = UintConstant(module, types, 7);
    Instruction *doubleType = module.TypeFloat(64);
    Instruction *d = module.Constant(doubleType, module.Literal(1.5));
    Instruction *v = module.ConstantComposite(types.Vec2, std::array{f, f});
    Instruction *uvec2 = module.TypeVector(types.Uint, 2);
    Instruction *uv = module.ConstantComposite(uvec2, std::array{u, u});

    // The functions in the list must share one signature, as the loop variable has a single type.
    // The results are not used: an instruction is written by the call itself, and nothing more is
    // needed for its name to be compared.
    for (auto unary :
         {&Module::GlslRoundEven, &Module::GlslTrunc, &Module::GlslFAbs, &Module::GlslFloor,
          &Module::GlslCeil, &Module::GlslSin, &Module::GlslCos, &Module::GlslExp2,
          &Module::GlslLog2, &Module::GlslSqrt, &Module::GlslInverseSqrt})
        (module.*unary)(types.Float, f);
    // No import is made in this test, so the GLSL calls have to bring in the extended instruction
    // set themselves.
    module.GlslSAbs(types.Int, i);
    module.GlslFMin(types.Float, f, f);
    module.GlslUMin(types.Uint, u, u);
    module.GlslSMin(types.Int, i, i);
    module.GlslFMax(types.Float, f, f);
    module.GlslUMax(types.Uint, u, u);
    module.GlslSMax(types.Int, i, i);
    module.GlslFClamp(types.Float, f, f, f);
    module.GlslUClamp(types.Uint, u, u, u);
    module.GlslSClamp(types.Int, i, i, i);
    module.GlslFma(types.Float, f, f, f);
    // The packing functions change the type. Two floats become one 32 bit integer, and two 32 bit
    // integers become one double; the unpacking calls below take the same pairs in the opposite
    // direction.
    module.GlslPackHalf2x16(types.Uint, v);
    module.GlslPackDouble2x32(doubleType, uv);
    module.GlslUnpackHalf2x16(types.Vec2, u);
    module.GlslUnpackDouble2x32(uvec2, d);
    module.GlslFindILsb(types.Int, i);
    module.GlslFindSMsb(types.Int, i);
    module.GlslFindUMsb(types.Uint, u);
    EndMain(module);

    ExpectValidShader(module.Generate());
}

TEST(VantorShader, ArithmeticLogicComparisonsConversionsAndComposites)
{
    Module module(Spirv13);
    const Types types(module);
    BeginCompute(module, types);
    module.AddCapability(Capability::Float64);
    Instruction *f = FloatConstant(module, types, 2.0f);
    Instruction *i = IntConstant(module, types, -5);
    Instruction *u = UintConstant(module, types, 9);
    Instruction *yes = module.ConstantTrue(types.Bool);
    Instruction *no = module.ConstantFalse(types.Bool);
    Instruction *v4 = module.ConstantComposite(types.Vec4, std::array{f, f, f, f});

    module.ConvertFToU(types.Uint, f);
    module.ConvertFToS(types.Int, f);
    module.ConvertSToF(types.Float, i);
    module.ConvertUToF(types.Float, u);
    // FConvert must change the width, here from 32 to 64 bits, whereas the bitcast below must keep
    // it.
    module.FConvert(module.TypeFloat(64), f);
    module.Bitcast(types.Uint, f);
    module.SNegate(types.Int, i);
    module.FNegate(types.Float, f);
    // The lists are grouped by operand types, not by meaning, so that one call fits the whole
    // loop. As an amount, 9 stays below the 32 bits of the shifted value.
    for (auto integer :
         {&Module::IAdd, &Module::ISub, &Module::IMul, &Module::ShiftRightLogical,
          &Module::ShiftLeftLogical, &Module::BitwiseOr, &Module::BitwiseXor, &Module::BitwiseAnd})
        (module.*integer)(types.Uint, u, u);
    module.SDiv(types.Int, i, i);
    // The shifted value is signed while the amount is unsigned. SPIR-V lets the two differ in
    // signedness, and the result takes the type of the first.
    module.ShiftRightArithmetic(types.Int, i, u);
    for (auto real : {&Module::FAdd, &Module::FSub, &Module::FMul, &Module::FDiv, &Module::FMod})
        (module.*real)(types.Float, f, f);
    // The full product of two 32 bit numbers does not fit in one, so the result is a structure of
    // two equal members, the low and the high half. The signed form needs a structure of signed
    // integers.
    module.UMulExtended(module.TypeStruct(std::array{types.Uint, types.Uint}), u, u);
    module.SMulExtended(module.TypeStruct(std::array{types.Int, types.Int}), i, i);
    module.Not(types.Uint, u);
    // The last two operands are offset and count. Both are 9, so the field covers bits 9 to 17 and
    // stays inside the 32 bits.
    module.BitFieldInsert(types.Uint, u, u, u, u);
    module.BitFieldSExtract(types.Int, i, u, u);
    module.BitFieldUExtract(types.Uint, u, u, u);
    module.BitReverse(types.Uint, u);
    module.BitCount(types.Uint, u);
    module.IsNan(types.Bool, f);
    module.LogicalNotEqual(types.Bool, yes, no);
    module.LogicalOr(types.Bool, yes, no);
    module.LogicalAnd(types.Bool, yes, no);
    module.LogicalNot(types.Bool, yes);
    module.Select(types.Uint, yes, u, u);
    // These comparisons run on unsigned operands, the next group on signed ones and the last on
    // floats. The instruction, and not the operand type alone, decides how the bits are read.
    for (auto compare : {&Module::IEqual, &Module::INotEqual, &Module::UGreaterThan,
                         &Module::UGreaterThanEqual, &Module::ULessThan, &Module::ULessThanEqual})
        (module.*compare)(types.Bool, u, u);
    for (auto compare : {&Module::SGreaterThan, &Module::SGreaterThanEqual, &Module::SLessThan,
                         &Module::SLessThanEqual})
        (module.*compare)(types.Bool, i, i);
    for (auto compare :
         {&Module::FOrdEqual, &Module::FOrdNotEqual, &Module::FOrdLessThan,
          &Module::FOrdGreaterThan, &Module::FOrdLessThanEqual, &Module::FOrdGreaterThanEqual})
        (module.*compare)(types.Bool, f, f);

    module.VectorExtractDynamic(types.Float, v4, u);
    // The indexes count through both vectors in a row, 0 to 3 in the first and 4 to 7 in the
    // second. Thus 7 is the last component of the second, 2 the third of the first and 0 its
    // first; -1 becomes the word of all one bits, which marks a component without a defined value.
    module.VectorShuffle(types.Vec4, v4, v4, std::array{7, 2, -1, 0});
    Instruction *built = module.CompositeConstruct(types.Vec4, std::array{f, f, f, f});
    module.CompositeExtract(types.Float, built, std::array{2});

    // Access chains of one to three indexes, and from an array of them.
    Instruction *two = UintConstant(module, types, 2);
    // The length of an array type is the id of a constant and not a literal number, so the
    // constant has to exist before the type.
    Instruction *arrays = module.TypeArray(types.Vec4, two);
    Instruction *record = module.TypeStruct(std::array{types.Float, arrays});
    // A Private variable belongs to the module and not to a function, so it is placed with the
    // globals although it is made in the middle of main.
    Instruction *local = Global(module, record, StorageClass::Private, "local");
    Instruction *zero = IntConstant(module, types, 0);
    Instruction *one = IntConstant(module, types, 1);
    // The record is a float followed by two vectors. Index 0 reaches the float, and 1, 1 the
    // second vector. The pair 1, 0 selects the first vector and a further 1 its second component.
    // The result type has to change with the depth reached.
    module.AccessChain(module.TypePointer(StorageClass::Private, types.Float), local, zero);
    module.AccessChain(module.TypePointer(StorageClass::Private, types.Vec4), local, one, one);
    module.Store(module.AccessChain(module.TypePointer(StorageClass::Private, types.Float), local,
                                    one, zero, one),
                 f);
    // Indexes given as an array describe the same kind of path: the record's second member, its
    // second vector, the first component.
    module.AccessChain(module.TypePointer(StorageClass::Private, types.Float), local,
                       std::array{one, one, zero});
    EndMain(module);

    ExpectValidShader(module.Generate());
}

TEST(VantorShader, TexturesImagesQueriesDerivativesAndDiscard)
{
    Module module(Spirv13);
    const Types types(module);
    Instruction *main = BeginMain(module, types);
    // Required by the size, level, sample count and level of detail queries further down.
    module.AddCapability(Capability::ImageQuery);
    Instruction *colour = Global(module, types.Vec4, StorageClass::Output, "colour");
    module.Decorate(colour, Decoration::Location, module.Literal(0));
    Instruction *fragCoord = Global(module, types.Vec4, StorageClass::Input, "fragCoord");
    module.Decorate(fragCoord, Decoration::BuiltIn, module.Literal(BuiltIn::FragCoord));

    // The numbers after the dimension are the depth, arrayed and multisampled flags and then the
    // usage, where 1 means read through a sampler and 2 means a storage image. The types below
    // differ from this one in just such a place.
    Instruction *imageType =
        module.TypeImage(types.Float, Dim::Dim2D, 0, 0, 0, 1, ImageFormat::Unknown);
    Instruction *sampledType = module.TypeSampledImage(imageType);
    Instruction *depthType =
        module.TypeImage(types.Float, Dim::Dim2D, 1, 0, 0, 1, ImageFormat::Unknown);
    Instruction *sampledDepthType = module.TypeSampledImage(depthType);
    Instruction *samplerType = module.TypeSampler();
    Instruction *multisampledType =
        module.TypeImage(types.Float, Dim::Dim2D, 0, 0, 1, 1, ImageFormat::Unknown);
    // A storage image declares its format, and the format has to agree with the component type:
    // R32ui goes with the unsigned integer. The atomic operation below also depends on this single
    // component format.
    Instruction *storageType =
        module.TypeImage(types.Uint, Dim::Dim2D, 0, 0, 0, 2, ImageFormat::R32ui);
    Instruction *texture = Global(module, sampledType, StorageClass::UniformConstant, "texture");
    Instruction *shadow = Global(module, sampledDepthType, StorageClass::UniformConstant, "shadow");
    Instruction *sampler = Global(module, samplerType, StorageClass::UniformConstant, "sampler");
    Instruction *separate = Global(module, imageType, StorageClass::UniformConstant, "separate");
    Instruction *multisampled =
        Global(module, multisampledType, StorageClass::UniformConstant, "multisampled");
    Instruction *storage = Global(module, storageType, StorageClass::UniformConstant, "storage");
    int32_t binding = 0;
    // Gives the six variables the bindings 0 to 5 in the order of this list, so that no two share
    // one.
    for (Instruction *variable : {texture, shadow, sampler, separate, multisampled, storage})
        Bind(module, variable, binding++);

    Instruction *half = FloatConstant(module, types, 0.5f);
    Instruction *zero = IntConstant(module, types, 0);
    Instruction *coordinate = module.ConstantComposite(types.Vec2, std::array{half, half});
    Instruction *texel = module.ConstantComposite(types.IVec2, std::array{zero, zero});

    Instruction *sampled = module.Load(sampledType, texture);
    // Stored in the output at the end of the shader. An implicit level of detail comes from
    // derivatives, which is why this sampling belongs in a fragment shader.
    Instruction *implicit =
        module.ImageSampleImplicitLod(types.Vec4, sampled, coordinate, ImageOperandsOmitted, {});
    module.ImageSampleImplicitLod(types.Vec4, sampled, coordinate, ImageOperandsMask::Bias,
                                  std::array{half});
    // Operands follow the order of the mask bits from the lowest up, not the order in which the
    // flags are written. Lod is the lower bit, so the level comes before the offset, and the
    // offset has to be a constant.
    module.ImageSampleExplicitLod(types.Vec4, sampled, coordinate,
                                  ImageOperandsMask::Lod | ImageOperandsMask::ConstOffset,
                                  std::array{half, texel});
    module.ImageGather(types.Vec4, sampled, coordinate, zero, ImageOperandsOmitted, {});
    // Fetches and size queries work on an image without a sampler, so the image is first taken out
    // of the combined object. The query of the level of detail below needs the sampler and uses
    // the combined one.
    Instruction *image = module.Image(imageType, sampled);
    module.ImageFetch(types.Vec4, image, texel, ImageOperandsMask::Lod, std::array{zero});
    module.ImageQuerySizeLod(types.IVec2, image, zero);
    module.ImageQueryLevels(types.Int, image);
    module.ImageQueryLod(types.Vec2, sampled, coordinate);

    Instruction *depth = module.Load(sampledDepthType, shadow);
    // Comparison with a reference depth yields a single float. The gather form below returns four
    // results, one per texel, and therefore a vector.
    module.ImageSampleDrefImplicitLod(types.Float, depth, coordinate, half, ImageOperandsOmitted,
                                      {});
    module.ImageSampleDrefExplicitLod(types.Float, depth, coordinate, half, ImageOperandsMask::Lod,
                                      std::array{half});
    module.ImageDrefGather(types.Vec4, depth, coordinate, half, ImageOperandsMask::None, {});

    // Joins an image and a sampler that were bound apart. SPIR-V requires the result to be used in
    // the block where it is made, so the sampling follows at once.
    Instruction *combined = module.SampledImage(sampledType, module.Load(imageType, separate),
                                                module.Load(samplerType, sampler));
    module.ImageSampleImplicitLod(types.Vec4, combined, coordinate, ImageOperandsMask::None, {});

    Instruction *loadedMultisampled = module.Load(multisampledType, multisampled);
    // A multisampled image has no levels, so the operand names the sample to read instead of a
    // level. For the same reason its size is queried without one.
    module.ImageFetch(types.Vec4, loadedMultisampled, texel, ImageOperandsMask::Sample,
                      std::array{zero});
    module.ImageQuerySamples(types.Int, loadedMultisampled);
    module.ImageQuerySize(types.IVec2, loadedMultisampled);

    Instruction *loadedStorage = module.Load(storageType, storage);
    // The component type of the result must match the image's, hence the unsigned vector. The
    // write below puts the same value back.
    Instruction *read =
        module.ImageRead(types.UVec4, loadedStorage, texel, ImageOperandsMask::None, {});
    module.ImageWrite(loadedStorage, texel, read, ImageOperandsMask::None, {});
    // Takes the variable itself and not the loaded image, because an atomic needs an address. The
    // last operand is the sample, which must be 0 for an image with one sample.
    Instruction *pointer = module.ImageTexelPointer(
        module.TypePointer(StorageClass::Image, types.Uint), storage, texel, zero);
    // The three constants are, in order, the memory scope, the memory semantics and the amount to
    // add. Scope and semantics are passed as ids of constants, not as literal numbers.
    module.AtomicIAdd(types.Uint, pointer, UintConstant(module, types, 1),
                      UintConstant(module, types, 0), UintConstant(module, types, 1));

    Instruction *x =
        module.CompositeExtract(types.Float, module.Load(types.Vec4, fragCoord), std::array{0});
    // The derivative calls are arguments of one call, so C++ leaves open which of them is written
    // first. Neither depends on the other, and both orders are valid.
    Instruction *slope =
        module.FAdd(types.Float, module.DPdx(types.Float, x), module.DPdy(types.Float, x));
    Instruction *merge = module.Label();
    Instruction *discard = module.Label();
    Instruction *steep = module.FOrdGreaterThan(types.Bool, slope, half);
    module.SelectionMerge(merge, SelectionControlMask::Flatten);
    // When the condition is false, control goes straight to the merge block, so there is no second
    // branch block to write.
    module.BranchConditional(steep, discard, merge);
    module.AddLabel(discard);
    // Discarding terminates its block, so no branch to the merge block follows, as one would after
    // ordinary code.
    module.Kill();
    module.AddLabel(merge);
    // The sampled colour was computed in the first block, which comes before this one on every
    // path, so it may be used here.
    module.Store(colour, implicit);
    EndMain(module);
    // Lists the output and the input. The textures and the sampler are left out, since their
    // storage class does not belong to the interface in SPIR-V 1.3.
    module.AddEntryPoint(ExecutionModel::Fragment, main, "main", std::array{colour, fragCoord});
    module.AddExecutionMode(main, ExecutionMode::OriginUpperLeft);

    ExpectValidShader(module.Generate());
}

TEST(VantorShader, AtomicsBarriersAndSubgroupOperations)
{
    Module module(Spirv13);
    const Types types(module);
    BeginCompute(module, types);
    // One capability per family used below: the ballot, the plain and exclusive-or shuffles, the
    // shuffles up and down, and the votes.
    for (Capability capability :
         {Capability::GroupNonUniformBallot, Capability::GroupNonUniformShuffle,
          Capability::GroupNonUniformShuffleRelative, Capability::GroupNonUniformVote})
        module.AddCapability(capability);
    Instruction *block = module.TypeStruct(std::array{types.Uint, types.Int});
    // Two counters of different signedness share the buffer, because the signed minimum and
    // maximum are given signed operands. Each takes 4 bytes, hence the offsets 0 and 4.
    module.Decorate(block, Decoration::BufferBlock);
    module.MemberDecorate(block, 0, Decoration::Offset, module.Literal(0));
    module.MemberDecorate(block, 1, Decoration::Offset, module.Literal(4));
    Instruction *buffer = Global(module, block, StorageClass::Uniform, "counters");
    Bind(module, buffer, 0);

    // Scopes and memory semantics are operands by id, so they are ordinary constants. The subgroup
    // scope and the operand u are both the unsigned 3, and as equal constants are declared once
    // they end up with the same id.
    Instruction *device = UintConstant(module, types, 1);
    Instruction *workgroup = UintConstant(module, types, 2);
    Instruction *subgroup = UintConstant(module, types, 3);
    Instruction *relaxed = UintConstant(module, types, 0);
    Instruction *u = UintConstant(module, types, 3);
    Instruction *i = IntConstant(module, types, -3);
    // The block is a structure and not an array, so a single index is enough, and it must be a
    // constant because the member types differ.
    Instruction *unsignedCounter =
        module.AccessChain(module.TypePointer(StorageClass::Uniform, types.Uint), buffer,
                           IntConstant(module, types, 0));
    Instruction *signedCounter =
        module.AccessChain(module.TypePointer(StorageClass::Uniform, types.Int), buffer,
                           IntConstant(module, types, 1));

    for (auto atomic :
         {&Module::AtomicExchange, &Module::AtomicIAdd, &Module::AtomicUMin, &Module::AtomicUMax,
          &Module::AtomicAnd, &Module::AtomicOr, &Module::AtomicXor})
        (module.*atomic)(types.Uint, unsignedCounter, device, relaxed, u);
    module.AtomicSMin(types.Int, signedCounter, device, relaxed, i);
    module.AtomicSMax(types.Int, signedCounter, device, relaxed, i);
    // Takes two semantics, the first for a successful exchange and the second for a failed
    // comparison. The last two operands are the new value and the value to compare with.
    module.AtomicCompareExchange(types.Uint, unsignedCounter, device, relaxed, relaxed, u, u);
    // Increment and decrement take no value operand, which gives them a signature of their own and
    // keeps them out of the loop above.
    module.AtomicIIncrement(types.Uint, unsignedCounter, device, relaxed);
    module.AtomicIDecrement(types.Uint, unsignedCounter, device, relaxed);

    // The control barrier has two scopes, first the invocations that wait for one another and then
    // the memory it orders. A memory barrier makes nobody wait and so has the memory scope alone.
    module.ControlBarrier(workgroup, workgroup, UintConstant(module, types, 0x108));
    module.MemoryBarrier(device, UintConstant(module, types, 0xD48));
    module.MemoryBarrier(workgroup, UintConstant(module, types, 0xD48));

    Instruction *yes = module.ConstantTrue(types.Bool);
    Instruction *f = FloatConstant(module, types, 1.0f);
    module.GroupNonUniformAll(types.Bool, subgroup, yes);
    module.GroupNonUniformAny(types.Bool, subgroup, yes);
    module.GroupNonUniformAllEqual(types.Bool, subgroup, u);
    // The result is a vector of four unsigned integers with one bit per invocation, unlike the
    // votes above, which return a boolean.
    module.GroupNonUniformBallot(types.UVec4, subgroup, yes);
    // The last operand changes its meaning along these four calls: an invocation to read from, a
    // mask combined with the own index, and for the last two a distance up or down.
    module.GroupNonUniformShuffle(types.Float, subgroup, f, u);
    module.GroupNonUniformShuffleXor(types.Float, subgroup, f, u);
    module.GroupNonUniformShuffleUp(types.Float, subgroup, f, u);
    module.GroupNonUniformShuffleDown(types.Float, subgroup, f, u);
    EndMain(module);

    ExpectValidShader(module.Generate());
}

// The per-vertex block the translator declares: a forced structure, so that the input and the
// output block are two types of one shape.
Instruction *PerVertexBlock(Module &module, const Types &types)
{
    // The true at the end forces a new declaration. Without it a second call in one module would
    // get the first structure back and put the names and decorations on it again.
    Instruction *block =
        module.TypeStruct(std::array{types.Vec4, types.Float,
                                     module.TypeArray(types.Float, UintConstant(module, types, 8)),
                                     module.TypeArray(types.Float, UintConstant(module, types, 1))},
                          true);
    module.Name(block, "gl_PerVertex");
    // This array and the names below run parallel to the members of the structure. Changing the
    // order of the members means changing all three places, or a decoration lands on a member of
    // the wrong type.
    const BuiltIn builtIns[] = {BuiltIn::Position, BuiltIn::PointSize, BuiltIn::ClipDistance,
                                BuiltIn::CullDistance};
    const char *names[] = {"gl_Position", "gl_PointSize", "gl_ClipDistance", "gl_CullDistance"};
    for (int32_t member = 0; member < 4; ++member)
        module.MemberName(block, member, names[member]);
    module.Decorate(block, Decoration::Block);
    module.MemberDecorate(block, 0, Decoration::Invariant);
    // Built-in members carry no location or offset; the decoration alone tells what a member
    // stands for. Each one is decorated by its index in the structure.
    for (int32_t member = 0; member < 4; ++member)
        module.MemberDecorate(block, member, Decoration::BuiltIn, module.Literal(builtIns[member]));
    return block;
}

TEST(VantorShader, GeometryShaderWithPerVertexBlocks)
{
    Module module(Spirv13);
    const Types types(module);
    Instruction *main = BeginMain(module, types);
    // The clip and cull capabilities are needed because the block declares those members, although
    // the shader writes the position alone.
    for (Capability capability :
         {Capability::Geometry, Capability::ClipDistance, Capability::CullDistance})
        module.AddCapability(capability);
    Instruction *output = Global(module, PerVertexBlock(module, types), StorageClass::Output, "");
    Instruction *inputBlock = PerVertexBlock(module, types);
    // A geometry shader sees the vertices of a whole primitive, so its input is an array of
    // blocks. The length 3 has to agree with the Triangles mode set at the end.
    Instruction *input =
        Global(module, module.TypeArray(inputBlock, UintConstant(module, types, 3)),
               StorageClass::Input, "gl_in");
    Instruction *zero = IntConstant(module, types, 0);
    for (int32_t vertex = 0; vertex < 3; ++vertex) {
        // The first index is the vertex and the second the member, where 0 is the position. The
        // output block is not an array and takes the member index alone.
        Instruction *position = module.Load(
            types.Vec4, module.AccessChain(module.TypePointer(StorageClass::Input, types.Vec4),
                                           input, IntConstant(module, types, vertex), zero));
        module.Store(
            module.AccessChain(module.TypePointer(StorageClass::Output, types.Vec4), output, zero),
            position);
        // Emitting leaves the output variables undefined, so the position has to be stored again
        // for each vertex, before the call.
        module.EmitVertex();
    }
    module.EndPrimitive();
    EndMain(module);
    module.AddEntryPoint(ExecutionModel::Geometry, main, "main", std::array{input, output});
    // The modes must fit the body: triangles supply the three input vertices, and the declared
    // maximum of three output vertices covers the three that the loop emits.
    module.AddExecutionMode(main, ExecutionMode::Triangles);
    module.AddExecutionMode(main, ExecutionMode::Invocations, std::array{1});
    module.AddExecutionMode(main, ExecutionMode::OutputTriangleStrip);
    module.AddExecutionMode(main, ExecutionMode::OutputVertices, std::array{3});

    ExpectValidShader(module.Generate());
}

TEST(VantorShader, VertexShaderWithBuiltInsAndDrawParameters)
{
    Module module(Spirv13);
    const Types types(module);
    Instruction *main = BeginMain(module, types);
    // Covers the base vertex, base instance and draw index inputs read below. The vertex and
    // instance index need no capability beyond Shader.
    module.AddCapability(Capability::DrawParameters);
    module.AddCapability(Capability::ClipDistance);
    module.AddCapability(Capability::CullDistance);
    Instruction *output = Global(module, PerVertexBlock(module, types), StorageClass::Output, "");
    Instruction *attribute = Global(module, types.Vec4, StorageClass::Input, "attribute");
    module.Decorate(attribute, Decoration::Location, module.Literal(0));
    // Grows along with the variables, so that the entry point at the end lists each input and
    // output.
    std::vector<Instruction *> interface = {output, attribute};
    for (BuiltIn builtIn : {BuiltIn::VertexIndex, BuiltIn::InstanceIndex, BuiltIn::BaseVertex,
                            BuiltIn::BaseInstance, BuiltIn::DrawIndex}) {
        Instruction *variable = Global(module, types.Int, StorageClass::Input, "");
        module.Decorate(variable, Decoration::BuiltIn, module.Literal(builtIn));
        // The value is not used. The load is there so that the shader really reads the built-in
        // variable and does not merely declare it.
        module.Load(types.Int, variable);
        interface.push_back(variable);
    }
    Instruction *varying = Global(module, types.Float, StorageClass::Output, "varying");
    module.Decorate(varying, Decoration::Location, module.Literal(1));
    // A location holds four components. A single float at component 2 takes the third of them and
    // leaves the others free.
    module.Decorate(varying, Decoration::Component, module.Literal(2));
    interface.push_back(varying);
    module.Store(module.AccessChain(module.TypePointer(StorageClass::Output, types.Vec4), output,
                                    IntConstant(module, types, 0)),
                 module.Load(types.Vec4, attribute));
    EndMain(module);
    module.AddEntryPoint(ExecutionModel::Vertex, main, "main", interface);

    ExpectValidShader(module.Generate());
}

TEST(VantorShader, FragmentInterfaceDecorationsAndInterlock)
{
    Module module(Spirv13);
    const Types types(module);
    Instruction *main = BeginMain(module, types);
    // A fragment shader that reads the primitive index needs a capability that provides it, and
    // Geometry is one of those.
    module.AddCapability(Capability::Geometry);
    module.AddCapability(Capability::FragmentShaderPixelInterlockEXT);
    // The interlock instructions come from an extension, which has to be declared along with its
    // capability. As with capabilities, this can happen after main is opened.
    module.AddExtension("SPV_EXT_fragment_shader_interlock");

    Instruction *flat = Global(module, types.Vec4, StorageClass::Input, "flat");
    module.Decorate(flat, Decoration::Location, module.Literal(0));
    module.Decorate(flat, Decoration::Flat);
    Instruction *linear = Global(module, types.Vec4, StorageClass::Input, "linear");
    module.Decorate(linear, Decoration::Location, module.Literal(1));
    module.Decorate(linear, Decoration::NoPerspective);
    Instruction *primitive = Global(module, types.Int, StorageClass::Input, "primitive");
    module.Decorate(primitive, Decoration::BuiltIn, module.Literal(BuiltIn::PrimitiveId));
    // Integers cannot be interpolated, so Vulkan requires an integer input of a fragment shader to
    // be flat.
    module.Decorate(primitive, Decoration::Flat);
    Instruction *first = Global(module, types.Vec4, StorageClass::Output, "first");
    Instruction *second = Global(module, types.Vec4, StorageClass::Output, "second");
    // Both outputs share location 0 and differ in their index, 0 and 1. This is how the two
    // sources of dual source blending are declared; without the index they would collide.
    for (int32_t index = 0; index < 2; ++index) {
        Instruction *output = index == 0 ? first : second;
        module.Decorate(output, Decoration::Location, module.Literal(0));
        module.Decorate(output, Decoration::Index, module.Literal(index));
    }
    Instruction *depth = Global(module, types.Float, StorageClass::Output, "depth");
    module.Decorate(depth, Decoration::BuiltIn, module.Literal(BuiltIn::FragDepth));

    // The accesses up to the matching end call form the ordered section. Both calls stand in the
    // single block of main, so every path through the shader passes each of them once, in this
    // order.
    module.BeginInvocationInterlockEXT();
    Instruction *sum =
        module.FAdd(types.Vec4, module.Load(types.Vec4, flat), module.Load(types.Vec4, linear));
    module.Store(first, sum);
    module.Store(second, sum);
    // The input is an integer and the depth a float, so the value has to be converted before the
    // store.
    module.Store(depth, module.ConvertSToF(types.Float, module.Load(types.Int, primitive)));
    module.EndInvocationInterlockEXT();
    EndMain(module);
    module.AddEntryPoint(ExecutionModel::Fragment, main, "main",
                         std::array{flat, linear, primitive, first, second, depth});
    // Two of these modes answer to something above: DepthReplacing to the depth output, which
    // requires it, and the ordered pixel interlock to the capability and the begin and end calls.
    for (ExecutionMode mode :
         {ExecutionMode::OriginUpperLeft, ExecutionMode::DepthReplacing,
          ExecutionMode::EarlyFragmentTests, ExecutionMode::PixelInterlockOrderedEXT})
        module.AddExecutionMode(main, mode);

    ExpectValidShader(module.Generate());
}

} // namespace

} // namespace shader_test
