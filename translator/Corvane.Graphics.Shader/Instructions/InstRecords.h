// One record per Maxwell instruction form, named Inst + the form (InstFaddR): a view of one
// instruction word with an accessor per field. The shared operand fields come from InstFields;
// each record adds the fields of its own form, at the bits that form keeps them, from the table
// in InstRecords.def. Where forms of one instruction keep fields at the same bits, a template per
// instruction (FfmaFields) holds them once and the records of those forms derive from it.
#pragma once

#include "Corvane.Graphics.Shader/Instructions/InstEnums.h"
#include "Corvane.Graphics.Shader/Instructions/InstFields.h"
#include "Corvane.Graphics.Shader/Instructions/InstIntEnums.h"

#include <cstdint>

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::InstForm;

// Each line of the table becomes one member of the record or group it stands in; the accessors
// read through this-> so that the same line serves a group template and a plain record.
#define ZYQ_GROUP(group)                                                                           \
    template <InstForm Form>                                                                       \
    struct group : InstFields<Form> {                                                              \
        using InstFields<Form>::InstFields;
#define ZYQ_RECORD(form, base)                                                                     \
    struct Inst##form : base<InstForm::form> {                                                     \
        using base::base;
#define ZYQ_FIELD(record, name, shift, width, type)                                                \
    constexpr type name() const                                                                    \
    {                                                                                              \
        return static_cast<type>(this->Bits(shift, width));                                        \
    }
#define ZYQ_SIGNED(record, name, shift, width)                                                     \
    constexpr int32_t name() const                                                                 \
    {                                                                                              \
        return static_cast<int32_t>(this->Bits(shift, width) << (32 - (width))) >> (32 - (width)); \
    }
#define ZYQ_SPLIT(record, name, shift, width, highShift, highWidth)                                \
    constexpr uint32_t name() const                                                                \
    {                                                                                              \
        return this->Bits(shift, width) | this->Bits(highShift, highWidth) << (width);             \
    }
#define ZYQ_IMM20(record) using InstFields::Imm20;
#define ZYQ_END(record)                                                                            \
    }                                                                                              \
    ;
#include "Corvane.Graphics.Shader/Instructions/InstRecords.def"

} // namespace Corvane::Graphics::Shader::Instructions
