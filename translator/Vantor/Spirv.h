// The SPIR-V enumerations of the module builder: opcodes and the operand enumerations with the
// names and values Khronos gives them, and the GLSL.std.450 instruction numbers (all listed in
// Spirv.def).
#pragma once

#include <cstdint>
#include <type_traits>

namespace Vantor
{

enum class Op : uint32_t {
#define VANTOR_OP(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class Capability : uint32_t {
#define VANTOR_CAPABILITY(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class ExecutionModel : uint32_t {
#define VANTOR_EXECUTION_MODEL(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class ExecutionMode : uint32_t {
#define VANTOR_EXECUTION_MODE(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class AddressingModel : uint32_t {
#define VANTOR_ADDRESSING_MODEL(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class MemoryModel : uint32_t {
#define VANTOR_MEMORY_MODEL(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class StorageClass : uint32_t {
#define VANTOR_STORAGE_CLASS(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class Decoration : uint32_t {
#define VANTOR_DECORATION(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class BuiltIn : uint32_t {
#define VANTOR_BUILT_IN(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class Dim : uint32_t {
#define VANTOR_DIM(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class ImageFormat : uint32_t {
#define VANTOR_IMAGE_FORMAT(name, value) name = value,
#include "Vantor/Spirv.def"
};

// A value of a mask enumeration may be several enumerators joined by the operators below, so code
// that reads one should test bits rather than compare the whole value.
enum class FunctionControlMask : uint32_t {
#define VANTOR_FUNCTION_CONTROL_MASK(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class SelectionControlMask : uint32_t {
#define VANTOR_SELECTION_CONTROL_MASK(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class LoopControlMask : uint32_t {
#define VANTOR_LOOP_CONTROL_MASK(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class ImageOperandsMask : uint32_t {
#define VANTOR_IMAGE_OPERANDS_MASK(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class Scope : uint32_t {
#define VANTOR_SCOPE(name, value) name = value,
#include "Vantor/Spirv.def"
};

enum class MemorySemanticsMask : uint32_t {
#define VANTOR_MEMORY_SEMANTICS_MASK(name, value) name = value,
#include "Vantor/Spirv.def"
};

// The extended instructions of the set "GLSL.std.450".
enum class GlslStd450 : uint32_t {
#define VANTOR_GLSL_STD_450(name, value) name = value,
#include "Vantor/Spirv.def"
};

// The mask enumerations combine their bits with | and |=.
template <typename Mask>
concept SpirvMask =
    std::is_same_v<Mask, FunctionControlMask> || std::is_same_v<Mask, SelectionControlMask> ||
    std::is_same_v<Mask, LoopControlMask> || std::is_same_v<Mask, ImageOperandsMask> ||
    std::is_same_v<Mask, MemorySemanticsMask>;

// Scoped enumerations have no built-in |, and the constraint keeps this one to the masks: joining
// two Op values does not compile. A new mask enumeration must be added to SpirvMask before its
// bits can be combined.
template <SpirvMask Mask>
constexpr Mask operator|(Mask left, Mask right)
{
    // The fixed underlying type uint32_t makes each combined value valid even when no enumerator
    // has it: bits 1 and 4 give 5.
    return static_cast<Mask>(static_cast<uint32_t>(left) | static_cast<uint32_t>(right));
}

// Goes through operator| above, so both accept the same types.
template <SpirvMask Mask>
constexpr Mask &operator|=(Mask &left, Mask right)
{
    return left = left | right;
}

} // namespace Vantor
