/*
 * Builds small SPIR-V modules through Module, writes them with Generate and checks the bytes: word
 * for word, by counting or locating instructions, or with the validator. BeginCompute leaves the
 * first block of main open and EndCompute terminates it, so a test adds its own instructions
 * between the two calls. EmptyCompute and BusyCompute wrap that frame and return finished bytes,
 * which serve as references. Several tests hand the instruction and literal pools of one module to
 * the next, or change threads, and expect the same bytes as from a module built alone.
 */
#include "Vantor/InvalidOperationException.h"
#include "Vantor/Module.h"

#include "tests/translator/support/spirv_tools.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <thread>

// The names of this file, apart from those of the other test files of its batch.
namespace module_test
{

namespace
{

using namespace Vantor;

// The version word of a SPIR-V header holds the major number in its third byte and the minor
// number in its second, so this is version 1.3.
constexpr uint32_t Spirv13 = 0x00010300;

// Expected modules are written as words while Generate returns bytes, so this splits each word
// with its lowest byte first, whatever the byte order of the host. For example 0x07230203 becomes
// 03 02 23 07.
std::vector<uint8_t> LittleEndian(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t word : words)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(word >> shift));
    return bytes;
}

// The instructions of the module with the opcode, in order.
std::vector<std::vector<uint32_t>> InstructionsOf(const std::vector<uint8_t> &module, Op opcode)
{
    std::vector<std::vector<uint32_t>> found;
    // The first word of an instruction packs the word count in its high half and the opcode in its
    // low half, so the mask has to remove the count before the comparison.
    for (const std::vector<uint32_t> &instruction : spirv_instructions(module))
        if ((instruction[0] & 0xFFFF) == static_cast<uint32_t>(opcode))
            found.push_back(instruction);
    return found;
}

// The position among the module's instructions of the first one with the opcode and, when
// resultId is given, that result id (the word after the result type).
size_t PositionOf(const std::vector<uint8_t> &module, Op opcode, int32_t resultId = 0)
{
    const std::vector<std::vector<uint32_t>> instructions = spirv_instructions(module);
    for (size_t i = 0; i < instructions.size(); ++i) {
        const std::vector<uint32_t> &words = instructions[i];
        if ((words[0] & 0xFFFF) != static_cast<uint32_t>(opcode))
            continue;
        // Id 0 is not valid in SPIR-V, which leaves it free to mean any result. The size check
        // keeps instructions without a third word, such as OpLabel, from being read past their
        // end.
        if (resultId == 0 || (words.size() > 2 && words[2] == static_cast<uint32_t>(resultId)))
            return i;
    }
    // When nothing matches, the result is the instruction count, one past the last position. A
    // test that expects the instruction to come before another one then fails instead of passing
    // by chance.
    return instructions.size();
}

// A compute shader around what a test adds: BeginCompute declares the capability, the memory
// model and the entry point "main" and opens its first block; EndCompute closes it.
Instruction *BeginCompute(Module &module)
{
    module.AddCapability(Capability::Shader);
    module.SetMemoryModel(AddressingModel::Logical, MemoryModel::GLSL450);
    Instruction *voidType = module.TypeVoid();
    // The function type is an argument of this call, so it is declared before the function. In a
    // fresh module the ids come out as void 1, function type 2, main 3 and the first label 4,
    // which the word for word test relies on.
    Instruction *main =
        module.Function(voidType, FunctionControlMask::None, module.TypeFunction(voidType, {}));
    module.AddEntryPoint(ExecutionModel::GLCompute, main, "main", {});
    module.AddExecutionMode(main, ExecutionMode::LocalSize, std::array{1, 1, 1});
    module.AddFunction(main);
    // The label opens the block that receives whatever the test adds next. Without it those
    // instructions would stand outside a block, which SPIR-V does not allow.
    module.AddLabel(module.Label());
    return main;
}

// The return must come first: it terminates the open block, and a function may end only after its
// last block is terminated.
void EndCompute(Module &module)
{
    module.Return();
    module.FunctionEnd();
}

// The smallest compute shader: main does nothing.
std::vector<uint8_t> EmptyCompute(Module &module)
{
    BeginCompute(module);
    EndCompute(module);
    return module.Generate();
}

// Starts from a module with pools of its own, so the bytes can serve as the reference for modules
// that borrow pools or change threads.
std::vector<uint8_t> EmptyCompute()
{
    Module module(Spirv13);
    return EmptyCompute(module);
}

TEST(VantorModule, AnEmptyModuleIsTheHeaderAndTheMemoryModel)
{
    Module module(Spirv13);
    const std::vector<uint8_t> bytes = module.Generate();
    // The header is five words, and its fourth, the bound, is one above the highest id in use,
    // hence 1 when no id was given out. The remaining three words are OpMemoryModel, which is
    // written with two zero operands although SetMemoryModel was not called.
    EXPECT_EQ(bytes, LittleEndian({0x07230203, Spirv13, 0, 1, 0, 3 << 16 | 14, 0, 0}));
    // No capability and no entry point: not a shader, and the validator says so.
    const testing::AssertionResult valid = spirv_valid(bytes);
    // The refusal must be about the missing Shader capability. Looking for that word in the
    // message keeps some other defect in the bytes from satisfying the test.
    EXPECT_FALSE(valid);
    EXPECT_NE(std::string(valid.message()).find("Shader"), std::string::npos) << valid.message();
}

TEST(VantorModule, WritesATinyComputeShaderWordForWord)
{
    const std::vector<uint8_t> module = EmptyCompute();
    EXPECT_TRUE(spirv_valid(module));
    // Stops the test here if the module is too short, because the next check forms an iterator
    // four bytes past the beginning.
    ASSERT_GE(module.size(), 4u);
    // The magic number is spelled out in bytes so that the byte order is also checked without the
    // help of LittleEndian.
    EXPECT_EQ(std::vector<uint8_t>(module.begin(), module.begin() + 4),
              (std::vector<uint8_t>{0x03, 0x02, 0x23, 0x07}));
    // Each instruction starts with its word count shifted left by 16 and its opcode in the low
    // half. The bound is 5 because ids 1 to 4 are used. The entry point name is the bytes 6D 61 69
    // 6E, read as the word 0x6E69616D; its four letters fill that word, so the terminating zero
    // takes a word of its own.
    EXPECT_EQ(
        module,
        LittleEndian({
            0x07230203,    Spirv13, 0,  5,          0, // magic, version, generator, bound, schema
            2 << 16 | 17,  1,                          // OpCapability Shader
            3 << 16 | 14,  0,       1,                 // OpMemoryModel Logical GLSL450
            5 << 16 | 15,  5,       3,  0x6E69616D, 0, // OpEntryPoint GLCompute %3 "main"
            6 << 16 | 16,  3,       17, 1,          1, 1, // OpExecutionMode %3 LocalSize 1 1 1
            2 << 16 | 19,  1,                             // %1 = OpTypeVoid
            3 << 16 | 33,  2,       1,                    // %2 = OpTypeFunction %1
            5 << 16 | 54,  1,       3,  0,          2,    // %3 = OpFunction %1 None %2
            2 << 16 | 248, 4,                             // %4 = OpLabel
            1 << 16 | 253,                                // OpReturn
            1 << 16 | 56,                                 // OpFunctionEnd
        }));
}

// Equality goes by operands: the second signed integer gets the id of the first, and the structure
// built from it therefore equals the one built from the first. The forced declaration uses a
// structure because SPIR-V permits two identical structure types but not two identical integer
// types.
TEST(VantorModule, DeclaresEqualTypesOnceUnlessForced)
{
    Module module(Spirv13);
    BeginCompute(module);
    Instruction *first = module.TypeInt(32, 1);
    Instruction *second = module.TypeInt(32, 1);
    Instruction *unsignedType = module.TypeInt(32, 0);
    Instruction *block = module.TypeStruct(std::array{first, unsignedType});
    Instruction *sameBlock = module.TypeStruct(std::array{second, unsignedType});
    Instruction *forcedBlock = module.TypeStruct(std::array{first, unsignedType}, true);
    Instruction *newest = module.TypeStruct(std::array{first, unsignedType});
    EndCompute(module);

    EXPECT_EQ(second->GetId(), first->GetId());
    EXPECT_NE(unsignedType->GetId(), first->GetId());
    EXPECT_EQ(sameBlock->GetId(), block->GetId());
    EXPECT_NE(forcedBlock->GetId(), block->GetId());
    // A later request finds the newest declaration.
    EXPECT_EQ(newest->GetId(), forcedBlock->GetId());
    const std::vector<uint8_t> bytes = module.Generate();
    EXPECT_TRUE(spirv_valid(bytes));
    // Five structure and integer requests for two distinct integer types and one structure shape
    // come down to two of each: signed and unsigned integers, and the plain and the forced
    // structure.
    EXPECT_EQ(InstructionsOf(bytes, Op::OpTypeInt).size(), 2u);
    EXPECT_EQ(InstructionsOf(bytes, Op::OpTypeStruct).size(), 2u);
}

// A constant is identified by its type together with its value. The signed and the unsigned zero
// have the same bits and still get separate ids, while a composite is found again even when its
// member came from a second request for seven.
TEST(VantorModule, DeclaresEqualConstantsOnce)
{
    Module module(Spirv13);
    BeginCompute(module);
    Instruction *signedType = module.TypeInt(32, 1);
    Instruction *unsignedType = module.TypeInt(32, 0);
    Instruction *seven = module.Constant(signedType, module.Literal(7));
    Instruction *sevenAgain = module.Constant(module.TypeInt(32, 1), module.Literal(7));
    Instruction *signedZero = module.Constant(signedType, module.Literal(0));
    Instruction *unsignedZero = module.Constant(unsignedType, module.Literal(0u));
    Instruction *boolType = module.TypeBool();
    Instruction *yes = module.ConstantTrue(boolType);
    Instruction *yesAgain = module.ConstantTrue(boolType);
    Instruction *no = module.ConstantFalse(boolType);
    Instruction *vector = module.TypeVector(signedType, 2);
    Instruction *pair = module.ConstantComposite(vector, std::array{seven, signedZero});
    Instruction *pairAgain = module.ConstantComposite(vector, std::array{sevenAgain, signedZero});
    EndCompute(module);

    EXPECT_EQ(sevenAgain->GetId(), seven->GetId());
    EXPECT_NE(unsignedZero->GetId(), signedZero->GetId());
    EXPECT_EQ(yesAgain->GetId(), yes->GetId());
    EXPECT_NE(no->GetId(), yes->GetId());
    EXPECT_EQ(pairAgain->GetId(), pair->GetId());
    const std::vector<uint8_t> bytes = module.Generate();
    EXPECT_TRUE(spirv_valid(bytes));
    // The three are the signed seven, the signed zero and the unsigned zero. The booleans and the
    // vector have opcodes of their own and are counted apart.
    EXPECT_EQ(InstructionsOf(bytes, Op::OpConstant).size(), 3u);
    EXPECT_EQ(InstructionsOf(bytes, Op::OpConstantTrue).size(), 1u);
    EXPECT_EQ(InstructionsOf(bytes, Op::OpConstantComposite).size(), 1u);
}

TEST(VantorModule, ExtendedInstructionSetKeepsItsFirstIdAndIsImportedOnce)
{
    Module module(Spirv13);
    // Imported ahead of everything else, so that the set receives id 1. The GLSL calls and the
    // repeated import further down must refer to this same record rather than add another.
    Instruction *set = module.AddExtInstImport("GLSL.std.450");
    BeginCompute(module);
    Instruction *floatType = module.TypeFloat(32);
    Instruction *half = module.Constant(floatType, module.Literal(0.5f));
    Instruction *absolute = module.GlslFAbs(floatType, half);
    module.GlslFloor(floatType, absolute);
    EXPECT_EQ(module.AddExtInstImport("GLSL.std.450"), set);
    EndCompute(module);

    EXPECT_EQ(set->GetId(), 1);
    const std::vector<uint8_t> bytes = module.Generate();
    EXPECT_TRUE(spirv_valid(bytes));
    const auto imports = InstructionsOf(bytes, Op::OpExtInstImport);
    ASSERT_EQ(imports.size(), 1u);
    // The result id of an import is its word 1. In OpExtInst the set is word 3, after the result
    // type and the result id.
    EXPECT_EQ(imports[0][1], 1u);
    for (const auto &extInst : InstructionsOf(bytes, Op::OpExtInst))
        EXPECT_EQ(extInst[3], 1u);
}

TEST(VantorModule, ALateDeclarationIsWrittenBeforeTheFunctionsInIdOrder)
{
    Module module(Spirv13);
    BeginCompute(module);
    Instruction *uintType = module.TypeInt(32, 0);
    Instruction *early = module.Constant(uintType, module.Literal(1u));
    Instruction *sum = module.IAdd(uintType, early, early);
    // Requested while main is already open and after the sum, so its id is higher than that of an
    // instruction in the body. SPIR-V still requires constants ahead of the functions, so the
    // module has to keep declarations apart from function bodies until it writes.
    Instruction *late = module.Constant(uintType, module.Literal(2u));
    module.IMul(uintType, sum, late);
    EndCompute(module);

    EXPECT_GT(late->GetId(), sum->GetId());
    const std::vector<uint8_t> bytes = module.Generate();
    EXPECT_TRUE(spirv_valid(bytes));
    // If the late constant were missing, this position would be the instruction count and the
    // first comparison below would fail.
    const size_t lateAt = PositionOf(bytes, Op::OpConstant, late->GetId());
    EXPECT_LT(lateAt, PositionOf(bytes, Op::OpFunction));
    EXPECT_GT(lateAt, PositionOf(bytes, Op::OpConstant, early->GetId()));
}

TEST(VantorModule, WritesARepeatedCapabilityAgain)
{
    Module module(Spirv13);
    // BeginCompute declares the same capability again. Unlike types and constants, capabilities
    // are not merged, and the validator accepts the repetition.
    module.AddCapability(Capability::Shader);
    const std::vector<uint8_t> bytes = EmptyCompute(module);
    EXPECT_TRUE(spirv_valid(bytes));
    EXPECT_EQ(InstructionsOf(bytes, Op::OpCapability).size(), 2u);
}

// Leaving the operands out and passing an empty mask are different requests: the first writes no
// mask word, the second writes a zero one. Lod writes the mask followed by the id of the level.
TEST(VantorModule, ImageOperandsAreLeftOutOnlyWhenOmitted)
{
    Module module(Spirv13);
    BeginCompute(module);
    Instruction *floatType = module.TypeFloat(32);
    Instruction *intType = module.TypeInt(32, 1);
    Instruction *imageType =
        module.TypeImage(floatType, Dim::Dim2D, 0, 0, 0, 1, ImageFormat::Unknown);
    Instruction *image =
        module.Variable(module.TypePointer(StorageClass::UniformConstant, imageType),
                        StorageClass::UniformConstant);
    module.Decorate(image, Decoration::DescriptorSet, module.Literal(0));
    module.Decorate(image, Decoration::Binding, module.Literal(0));
    // Placing the variable gives it the id that the decorations above and the load below refer to.
    // Without this call the write would fail, as the test of unbound ids shows.
    module.AddGlobalVariable(image);
    Instruction *vec4 = module.TypeVector(floatType, 4);
    Instruction *zero = module.Constant(intType, module.Literal(0));
    Instruction *coordinate =
        module.ConstantComposite(module.TypeVector(intType, 2), std::array{zero, zero});
    Instruction *loaded = module.Load(imageType, image);
    Instruction *omitted = module.ImageFetch(vec4, loaded, coordinate, ImageOperandsOmitted, {});
    Instruction *none = module.ImageFetch(vec4, loaded, coordinate, ImageOperandsMask::None, {});
    Instruction *lod =
        module.ImageFetch(vec4, loaded, coordinate, ImageOperandsMask::Lod, std::array{zero});
    EndCompute(module);

    // A fetch takes five words for the opcode, result type, result id, image and coordinate. The
    // empty mask makes six, and Lod with its one operand makes seven.
    EXPECT_EQ(omitted->GetTotalWordCount(), 5);
    EXPECT_EQ(none->GetTotalWordCount(), 6);
    EXPECT_EQ(lod->GetTotalWordCount(), 7);
    const std::vector<uint8_t> bytes = module.Generate();
    EXPECT_TRUE(spirv_valid(bytes));
    const auto fetches = InstructionsOf(bytes, Op::OpImageFetch);
    ASSERT_EQ(fetches.size(), 3u);
    // Word 5 is the mask, the first word after the coordinate. Index 0 is skipped because the
    // fetch with omitted operands ends before that word. The value 2 is the bit for Lod.
    EXPECT_EQ(fetches[1][5], 0u);
    EXPECT_EQ(fetches[2][5], 2u);
}

TEST(VantorModule, ANewModuleWithTheSamePoolsGetsTheSameRecordsAndIdsFromOne)
{
    Module first(Spirv13);
    Instruction *firstRecord = first.TypeVoid();
    first.TypeFunction(firstRecord, {});
    // Written before the pools move on, because the second module hands out the same records and
    // fills them anew.
    const std::vector<uint8_t> firstBytes = first.Generate();

    Module second(Spirv13, first.TakeInstructionPool(), first.TakeLiteralPool());
    Instruction *secondRecord = second.TypeVoid();
    // Compares addresses: the first record of the reused pool must be the one the first module
    // received. The id is checked apart from it, since numbering starts again with each module
    // while the storage is shared.
    EXPECT_EQ(secondRecord, firstRecord);
    EXPECT_EQ(secondRecord->GetId(), 1);
    second.TypeFunction(secondRecord, {});
    EXPECT_EQ(second.Generate(), firstBytes);

    // A pool that has served two modules now builds a different and larger shader, so leftovers in
    // a reused record would show up as a difference from the bytes made with fresh pools.
    Module third(Spirv13, second.TakeInstructionPool(), second.TakeLiteralPool());
    EXPECT_EQ(EmptyCompute(third), EmptyCompute());
}

// The builder calls themselves succeed, and the missing id comes to light in Generate. This is why
// the try block encloses that call alone: an exception thrown while building would escape and fail
// the test.
TEST(VantorModule, AVariableOrLabelWithoutIdFailsTheWrite)
{
    struct Case {
        const char *message;
        std::function<void(Module &)> build;
    };
    // In turn these are a branch to a label that is not passed to AddLabel, a load from a variable
    // that is not added to the module, and a name given to a return, which has no result id.
    const Case cases[] = {
        {"Id wasn't bound to the module, please make sure to call AddLabel",
         [](Module &module) { module.Branch(module.Label()); }},
        {"Id wasn't bound to the module, please make sure to call "
         "AddLocalVariable or AddGlobalVariable",
         [](Module &module) {
             Instruction *floatType = module.TypeFloat(32);
             Instruction *pointer = module.TypePointer(StorageClass::Private, floatType);
             module.Load(floatType, module.Variable(pointer, StorageClass::Private));
         }},
        {"Internal error",
         [](Module &module) { module.Name(module.Return(), "not a declaration"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Module module(Spirv13);
        BeginCompute(module);
        c.build(module);
        EndCompute(module);
        try {
            module.Generate();
            // Reached when Generate returns normally, which would otherwise let the case pass
            // without a check.
            ADD_FAILURE() << "the module was written";
        } catch (const Vantor::InvalidOperationException &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Builds a module that uses every kind of record (types, constants, literals of both widths,
// strings, labels, variables) and writes it.
std::vector<uint8_t> BusyCompute(Module &module)
{
    BeginCompute(module);
    Instruction *uintType = module.TypeInt(32, 0);
    Instruction *counter =
        module.Variable(module.TypePointer(StorageClass::Private, uintType), StorageClass::Private);
    module.Name(counter, "counter");
    module.AddGlobalVariable(counter);
    Instruction *boolType = module.TypeBool();
    Instruction *merge = module.Label();
    Instruction *then = module.Label();
    // Both labels serve as operands before AddLabel places them. This works because a label needs
    // its id by the time the module is written, not when an instruction refers to it.
    module.SelectionMerge(merge, SelectionControlMask::None);
    module.BranchConditional(module.ConstantTrue(boolType), then, merge);
    module.AddLabel(then);
    // A double literal takes two words where the other literals here take one, so this constant
    // exercises the wide record as well.
    Instruction *wide = module.Constant(module.TypeFloat(64), module.Literal(2.5));
    module.Store(counter, module.ConvertFToU(uintType, wide));
    module.Branch(merge);
    module.AddLabel(merge);
    // Added last on purpose: the double type above already depends on it, and the module must
    // still write it at the front with the other capabilities.
    module.AddCapability(Capability::Float64);
    EndCompute(module);
    return module.Generate();
}

std::vector<uint8_t> BusyCompute()
{
    Module module(Spirv13);
    return BusyCompute(module);
}

TEST(VantorModule, AFailedModuleLeavesNothingBehindForTheNext)
{
    const std::vector<uint8_t> reference = BusyCompute();
    // The later comparisons are worth something only if the reference is itself a valid shader, so
    // the test stops here when it is not.
    ASSERT_TRUE(spirv_valid(reference));

    // Given up half-built: an exception between two builder operations.
    EXPECT_THROW(
        {
            Module module(Spirv13);
            BeginCompute(module);
            module.Constant(module.TypeFloat(32), module.Literal(1.0f));
            throw std::runtime_error("the caller gave up");
        },
        std::runtime_error);
    // The exception destroyed the half-built module on its way out. A module made afterwards on
    // the same thread must not be affected by it.
    EXPECT_EQ(BusyCompute(), reference);

    // Failed while writing, then its pools lent to the next module.
    Module failed(Spirv13);
    BeginCompute(failed);
    // The label is not placed, so Generate throws with the module partly processed and its pools
    // in use.
    failed.Branch(failed.Label());
    EndCompute(failed);
    EXPECT_THROW(failed.Generate(), Vantor::InvalidOperationException);
    // Takes over the pools of a module whose write threw. Records it had filled must be handed out
    // as if new for the bytes to match the reference.
    Module next(Spirv13, failed.TakeInstructionPool(), failed.TakeLiteralPool());
    EXPECT_EQ(BusyCompute(next), reference);
}

TEST(VantorModuleThreads, ModulesBuiltSideBySideOrOnOtherThreadsComeOutAsBuiltAlone)
{
    const std::vector<uint8_t> reference = BusyCompute();

    // Two modules built in turns on one thread: each draws literals from its own pool.
    Module left(Spirv13);
    Module right(Spirv13);
    // From here the calls alternate between the two modules with the same sequence for each. State
    // shared between them, such as a common id counter or literal pool, would make the two results
    // differ.
    BeginCompute(left);
    BeginCompute(right);
    Instruction *leftFloat = left.TypeFloat(32);
    Instruction *rightFloat = right.TypeFloat(32);
    left.Constant(leftFloat, left.Literal(1.0f));
    right.Constant(rightFloat, right.Literal(1.0f));
    EndCompute(left);
    EndCompute(right);
    const std::vector<uint8_t> leftBytes = left.Generate();
    EXPECT_EQ(right.Generate(), leftBytes);
    EXPECT_TRUE(spirv_valid(leftBytes));

    // Begun on one thread, written on another.
    Module moved(Spirv13);
    BeginCompute(moved);
    std::vector<uint8_t> movedBytes;
    // The join comes before the bytes are read and before the module goes out of scope, so one
    // thread at a time touches them. What is tested is a change of thread in the middle of a
    // build, not simultaneous use.
    std::thread([&] {
        EndCompute(moved);
        movedBytes = moved.Generate();
    }).join();
    EXPECT_EQ(movedBytes, EmptyCompute());

    std::vector<uint8_t> threadBytes;
    std::thread([&] { threadBytes = BusyCompute(); }).join();
    EXPECT_EQ(threadBytes, reference);
}

} // namespace

} // namespace module_test
