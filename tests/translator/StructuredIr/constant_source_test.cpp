// The sources of an operation that must be constants: found only when they are, and a failure
// that names the source, the instruction without its flags and the storage kind.
#include <gtest/gtest.h>

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/ConstantSource.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::StructuredIr;

class ConstantSourceTest : public ::testing::Test
{
  protected:
    // A load of storage kind whose sources are a constant 7, a local, a constant 9, a local
    // and a constant 11.
    AstOperation *Load(Instruction inst, StorageKind kind)
    {
        return AstOperation::New(
            inst, kind, false,
            {AstHelper::Const(7), Local(), AstHelper::Const(9), Local(), AstHelper::Const(11)}, 5);
    }
    AstOperand *Local() { return AstOperand::New(OperandType::LocalVariable, 0); }

    IrArena arena;
};

TEST_F(ConstantSourceTest, FindsOnlyConstants)
{
    AstOperation *load = Load(Instruction::Load, StorageKind::StorageBuffer);
    ASSERT_NE(ConstantSource::Find(*load, 0), nullptr);
    EXPECT_EQ(ConstantSource::Find(*load, 0)->Value, 7);
    EXPECT_EQ(ConstantSource::Find(*load, 1), nullptr);
    EXPECT_EQ(ConstantSource::Value(*load, 2), 9);
    EXPECT_EQ(ConstantSource::Value(*load, 4), 11);
}

TEST_F(ConstantSourceTest, ANonConstantSourceFailsNamingItsPlace)
{
    struct Case {
        Instruction inst;
        StorageKind kind;
        int index;
        const char *message;
    };
    const Case cases[] = {
        {Instruction::Load, StorageKind::StorageBuffer, 1,
         "Second input of Load with StorageBuffer storage must be a constant operand."},
        {Instruction::Store | Instruction::FP32, StorageKind::SharedMemory, 3,
         "Fourth input of Store with SharedMemory storage must be a constant operand."},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.message);
        AstOperation *operation = Load(test.inst, test.kind);
        try {
            ConstantSource::Value(*operation, test.index);
            ADD_FAILURE() << "no exception";
        } catch (const InvalidOperationException &error) {
            EXPECT_EQ(std::string(error.what()), test.message);
        }
    }
}

} // namespace
