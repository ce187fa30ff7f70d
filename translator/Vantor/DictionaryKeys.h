// The keys of the module's dictionaries that make declarations unique: types by opcode and
// operands, constants by opcode, operands and result type, extended instruction sets by name.
// Each key wraps a reference and comes with the hash functor its dictionary uses.
#pragma once

#include <cstddef>
#include <string>

namespace Vantor
{

class Instruction;

struct TypeDeclarationKey {
    const Instruction *Type;

    // Equal opcodes and operand lists; the ids of the two types are not compared.
    bool operator==(const TypeDeclarationKey &other) const;
    struct Hash {
        size_t operator()(const TypeDeclarationKey &key) const;
    };
};

struct ConstantKey {
    const Instruction *Constant;

    // Equal opcodes, operand lists and result types, result types compared by content, so two
    // declarations of one type give one constant.
    bool operator==(const ConstantKey &other) const;
    struct Hash {
        size_t operator()(const ConstantKey &key) const;
    };
};

struct DeterministicStringKey {
    std::string Text;

    bool operator==(const DeterministicStringKey &other) const = default;
    struct Hash {
        size_t operator()(const DeterministicStringKey &key) const;
    };
};

} // namespace Vantor
