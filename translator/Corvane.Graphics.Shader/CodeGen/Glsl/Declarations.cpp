/*
 * Writes the global declarations of a GLSL shader into the context: version and extensions,
 * buffers, memories, samplers, images, the stage's layout, attributes and helper functions.
 * Declare runs these steps in a fixed order, because GLSL wants the version first and a name
 * declared before its use. Attributes come from the program's IoDefinitions, which are filtered by
 * storage kind and variable, then printed one at a time with names made of a prefix and a
 * location. GetVarTypeName turns aggregate types into GLSL type names for buffers, memories,
 * locals and typed attributes. DeclareLocals is not part of that sequence: it takes one function
 * and prints the variables of that function.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Declarations.h"

#include <algorithm>
#include <string>

#include "Corvane.Common/EmbeddedResources.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/NumberFormatter.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/OutputTopology.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/TessPatchType.h"
#include "Corvane.Graphics.Shader/TessSpacing.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::StorageKind;
using StructuredIr::IoDefinition;
using Translation::TargetGraphicsApi;

namespace
{

constexpr std::string_view Components = "xyzw";
// The length of the one array that replaces separate attributes when they are accessed by index.
// Declared at location 0, a vec4 array of 16 takes up locations 0 to 15.
constexpr int IndexedAttributeCount = 16;

bool IsVulkan(const CodeGenContext &context)
{
    return context.TargetApi == TargetGraphicsApi::Vulkan;
}

std::string Number(int value)
{
    return std::to_string(value);
}

// The component letter of a single captured component.
char ComponentLetter(int component)
{
    if (component < 0 || component >= static_cast<int>(Components.size()))
        throw IndexOutOfRangeException("The component \"" + Number(component) +
                                       "\" is not one of x, y, z and w.");
    return Components[static_cast<size_t>(component)];
}

// "float", or the vector of the captured components.
std::string CapturedType(int components)
{
    // A count of 3 gives "vec3"; 1, and any count outside 2 to 4, gives "float".
    if (components >= 2 && components <= 4)
        return "vec" + Number(components);
    return "float";
}

// The brackets after a sampler or image name. A length above 1 gives a sized array and 0 an
// unsized "[]"; 1 or a negative length gives no brackets, so the name is a single object.
std::string ArrayPart(int32_t length)
{
    if (length > 1)
        return "[" + NumberFormatter::FormatInt(length) + "]";
    return length == 0 ? "[]" : "";
}

// The variable of an array type with its length, or of a plain type.
std::string MemberDeclaration(const CodeGenContext &context, AggregateType type,
                              const std::string &name, int32_t arrayLength)
{
    // Without the Array bit arrayLength is ignored.
    if ((type & AggregateType::Array) == AggregateType::Invalid) {
        return Declarations::GetVarTypeName(context, type) + " " + name + ";";
    }
    // The Array bit has to be removed first, since GetVarTypeName raises ArgumentException for an
    // array type. The brackets go after the name instead: an array of U32 called "data" with
    // length 0 becomes "uint data[];", and with length 64 "uint data[64];".
    const std::string element = Declarations::GetVarTypeName(context, type & ~AggregateType::Array);
    return element + " " + name + (arrayLength > 0 ? "[" + Number(arrayLength) + "]" : "[]") + ";";
}

// Copies the definitions that match both kind and variable, in the order info holds them. The
// callers can then sort their list without touching info.
std::vector<IoDefinition> Select(const StructuredIr::StructuredProgramInfo &info, StorageKind kind,
                                 IoVariable variable)
{
    std::vector<IoDefinition> selected;
    for (const IoDefinition &definition : info.IoDefinitions)
        if (definition.StorageKind == kind && definition.IoVariable == variable)
            selected.push_back(definition);
    return selected;
}

void SortByLocation(std::vector<IoDefinition> &definitions)
{
    // The sort is stable, so definitions that share a location, such as components captured one by
    // one, keep the order they had in info.
    std::stable_sort(
        definitions.begin(), definitions.end(),
        [](const IoDefinition &a, const IoDefinition &b) { return a.Location < b.Location; });
}

// ", xfb_buffer = B, xfb_offset = O, xfb_stride = S" of a valid entry, else empty.
std::string TransformFeedbackPart(const Translation::TransformFeedbackOutput &output)
{
    // The text begins with a comma because it is placed right after a location or component
    // qualifier. An entry that is not valid adds nothing, and the output is then declared without
    // being captured.
    if (!output.Valid)
        return "";
    return ", xfb_buffer = " + Number(output.Buffer) + ", xfb_offset = " + Number(output.Offset) +
           ", xfb_stride = " + Number(output.Stride);
}

// The table entry for one component of a numbered location. These entries start at index 32 and
// take four places per location, so location 2, component 1 is entry 32 + 8 + 1 = 41.
const Translation::TransformFeedbackOutput &TransformFeedbackEntry(const CodeGenContext &context,
                                                                   int location, int component)
{
    return context.Definitions.TransformFeedbackOutputs().at(
        static_cast<size_t>(32 + 4 * location + component));
}

// A texture declared without a sampler: its size and texel queries take it alone, which GLSL
// allows with the samplerless functions only.
bool HasSeparateTexture(const CodeGenContext &context)
{
    for (const StructuredIr::TextureDefinition &texture : context.Properties.Textures())
        if (texture.Separate && texture.Type != SamplerType::None)
            return true;
    return false;
}

// An image of half-float pairs: its atomics operate on both halves of a word, which needs the
// vector atomics of half floats.
bool HasHalfPairImage(const CodeGenContext &context)
{
    for (const StructuredIr::TextureDefinition &image : context.Properties.Images())
        if (image.Format == TextureFormat::R16G16Float)
            return true;
    return false;
}

// Whether the viewport-mask extension is enabled. In a tessellation control shader it adds the
// viewport-mask members to the gl_out block, which glslang decorates without declaring their
// capability unless the program writes the mask: there it is enabled only for such a program.
bool UsesViewportMaskExtension(const CodeGenContext &context,
                               const StructuredIr::StructuredProgramInfo &info)
{
    if (!context.HostCapabilities.SupportsViewportMask)
        return false;
    if (context.Definitions.Stage() != ShaderStage::TessellationControl)
        return true;
    return std::ranges::any_of(info.IoDefinitions, [](const IoDefinition &definition) {
        return definition.IoVariable == IoVariable::ViewportMask;
    });
}

void DeclareVersionAndExtensions(CodeGenContext &context,
                                 const StructuredIr::StructuredProgramInfo &info)
{
    const Translation::HostCapabilities &host = context.HostCapabilities;
    const ShaderStage stage = context.Definitions.Stage();
    // GLSL allows only comments and white space before the version line, so this has to be the
    // first text written to the context.
    context.AppendLine(IsVulkan(context) ? "#version 460 core" : "#version 450 core");
    // "enable" makes a compiler that lacks an extension warn rather than fail, so extensions can
    // be listed here without a host test. Extension lines must come before the first declaration,
    // which is why "int undef" follows them all.
    context.AppendLine("#extension GL_ARB_gpu_shader_int64 : enable");
    // AppendHelperFunction tests the same capability to choose between the ARB and the KHR names
    // in the helper texts. The two choices must agree, or a helper would use built-ins whose
    // extension is not enabled.
    if (host.SupportsShaderBallot) {
        context.AppendLine("#extension GL_ARB_shader_ballot : enable");
    } else {
        context.AppendLine("#extension GL_KHR_shader_subgroup_basic : enable");
        context.AppendLine("#extension GL_KHR_shader_subgroup_ballot : enable");
    }
    // Shuffles always print as the KHR functions: the ARB read of another lane needs a lane
    // index that is the same in every invocation.
    context.AppendLine("#extension GL_KHR_shader_subgroup_shuffle : enable");
    context.AppendLine("#extension GL_KHR_shader_subgroup_shuffle_relative : enable");
    context.AppendLine("#extension GL_ARB_shader_group_vote : enable");
    context.AppendLine("#extension GL_EXT_shader_image_load_formatted : enable");
    context.AppendLine("#extension GL_EXT_texture_shadow_lod : enable");
    if (HasSeparateTexture(context))
        context.AppendLine("#extension GL_EXT_samplerless_texture_functions : enable");
    if (HasHalfPairImage(context)) {
        context.AppendLine("#extension GL_EXT_shader_explicit_arithmetic_types_float16 : enable");
        context.AppendLine("#extension GL_NV_shader_atomic_fp16_vector : enable");
    }
    if (stage == ShaderStage::Compute)
        context.AppendLine("#extension GL_ARB_compute_shader : enable");
    if (stage == ShaderStage::Fragment) {
        // The ARB interlock is preferred; the Intel ordering extension is enabled only on a host
        // without it. A host with neither gets no line.
        if (host.SupportsFragmentShaderInterlock)
            context.AppendLine("#extension GL_ARB_fragment_shader_interlock : enable");
        else if (host.SupportsFragmentShaderOrderingIntel)
            context.AppendLine("#extension GL_INTEL_fragment_shader_ordering : enable");
    }
    if (stage == ShaderStage::Vertex)
        context.AppendLine("#extension GL_ARB_shader_draw_parameters : enable");
    if (stage == ShaderStage::Vertex || stage == ShaderStage::TessellationControl ||
        stage == ShaderStage::TessellationEvaluation || stage == ShaderStage::Geometry)
        context.AppendLine("#extension GL_ARB_shader_viewport_layer_array : enable");
    // The same two conditions select the passthrough block in DeclareGeometryLayout, and
    // DeclareInputAttribute tests the same capability before it writes a passthrough qualifier.
    // Change them together.
    if (context.Definitions.GpPassthrough() && host.SupportsGeometryShaderPassthrough)
        context.AppendLine("#extension GL_NV_geometry_shader_passthrough : enable");
    if (UsesViewportMaskExtension(context, info))
        context.AppendLine("#extension GL_NV_viewport_array2 : enable");
    context.AppendLine("#pragma optionNV(fastmath off)");
    context.AppendLine();
    // Not a constant: the compiler would fold indices made of it and refuse those out of range.
    context.AppendLine("int undef = 0;");
    context.AppendLine();
}

void DeclareGeometryLayout(CodeGenContext &context)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    context.AppendLine("layout (invocations = " + Number(definitions.ThreadsPerInputPrimitive()) +
                       ", " + InputTopologyExtensions::GlslString(definitions.InputTopology()) +
                       ") in;");
    // A passthrough shader takes its output primitives from its input, so it declares neither an
    // output topology nor max_vertices. On a host without the extension even a passthrough program
    // gets the ordinary output layout.
    if (definitions.GpPassthrough() && context.HostCapabilities.SupportsGeometryShaderPassthrough) {
        context.AppendLine("layout (passthrough) in gl_PerVertex");
        context.EnterScope();
        context.AppendLine("vec4 gl_Position;");
        context.AppendLine("float gl_PointSize;");
        context.AppendLine("float gl_ClipDistance[];");
        context.LeaveScope(";");
    } else {
        context.AppendLine(std::string("layout (") +
                           OutputTopologyExtensions::GlslString(definitions.OutputTopology()) +
                           ", max_vertices = " + Number(definitions.MaxOutputVertices()) +
                           ") out;");
    }
    context.AppendLine();
}

// The layout line of the stage; false for a compute shader, which declares no attributes.
bool DeclareStageLayout(CodeGenContext &context)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const GpuGraphicsState &state = definitions.GraphicsState();
    // Vertex and fragment shaders fall to the default case and print nothing here. They still
    // return true, so that Declare goes on to their attributes.
    switch (definitions.Stage()) {
    case ShaderStage::Compute:
        context.AppendLine(
            "layout (local_size_x = " +
            NumberFormatter::FormatInt(definitions.ComputeLocalSizeX()) +
            ", local_size_y = " + NumberFormatter::FormatInt(definitions.ComputeLocalSizeY()) +
            ", local_size_z = " + NumberFormatter::FormatInt(definitions.ComputeLocalSizeZ()) +
            ") in;");
        context.AppendLine();
        return false;
    case ShaderStage::TessellationControl:
        // For this stage ThreadsPerInputPrimitive is the number of vertices in the output patch,
        // since a tessellation control shader runs once per output vertex. DeclareGeometryLayout
        // prints the same value as the invocation count.
        context.AppendLine("layout (vertices = " + Number(definitions.ThreadsPerInputPrimitive()) +
                           ") out;");
        context.AppendLine();
        break;
    case ShaderStage::TessellationEvaluation: {
        // Vulkan's tessellation domain has y pointing the other way.
        const bool clockwise = state.TessClockwise != IsVulkan(context);
        // The comparison flips the winding for Vulkan only: with TessClockwise set, "ccw" is
        // printed for Vulkan and "cw" for any other target; with it clear, "cw" and "ccw".
        context.AppendLine(std::string("layout (") +
                           TessPatchTypeExtensions::Glsl(state.TessPatchType) + ", " +
                           TessSpacingExtensions::Glsl(state.TessSpacing) + ", " +
                           (clockwise ? "cw" : "ccw") + ") in;");
        context.AppendLine();
        break;
    }
    case ShaderStage::Geometry:
        DeclareGeometryLayout(context);
        break;
    default:
        break;
    }
    return true;
}

void DeclareAttributes(CodeGenContext &context, const StructuredIr::StructuredProgramInfo &info)
{
    // A fragment shader's outputs are stored as FragmentOutputColor, while the other stages use
    // UserDefined. Selecting the wrong variable would leave the list empty and the outputs
    // undeclared.
    const bool fragment = context.Definitions.Stage() == ShaderStage::Fragment;
    Declarations::DeclareInputAttributes(context,
                                         Select(info, StorageKind::Input, IoVariable::UserDefined));
    Declarations::DeclareOutputAttributes(
        context, Select(info, StorageKind::Output,
                        fragment ? IoVariable::FragmentOutputColor : IoVariable::UserDefined));
    // The per-patch lists need no test of the stage, because an empty selection prints nothing.
    Declarations::DeclareInputAttributesPerPatch(
        context, Select(info, StorageKind::InputPerPatch, IoVariable::UserDefined));
    Declarations::DeclareOutputAttributesPerPatch(
        context, Select(info, StorageKind::OutputPerPatch, IoVariable::UserDefined));
}

// The gl_PerVertex block that captures the position, when the position is captured.
void DeclarePositionTransformFeedback(CodeGenContext &context)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    // Capture takes place at the end of the vertex pipeline, so an earlier stage must not declare
    // it.
    if (!definitions.TransformFeedbackEnabled() || !definitions.LastInVertexPipeline())
        return;
    const auto &table = definitions.TransformFeedbackDefinitions();
    // The position is captured as a whole: the entry of its component 0 gives the buffer, offset
    // and stride for the full vec4, and the other components are not looked up.
    const auto entry = table.find({IoVariable::Position, 0, 0});
    if (entry == table.end() || !entry->second.Valid)
        return;
    const Translation::TransformFeedbackOutput &output = entry->second;
    context.AppendLine("layout (xfb_buffer = " + Number(output.Buffer) +
                       ", xfb_offset = " + Number(output.Offset) +
                       ", xfb_stride = " + Number(output.Stride) + ") out gl_PerVertex");
    context.EnterScope();
    context.AppendLine("vec4 gl_Position;");
    // A tessellation control shader writes its vertices through the built-in array gl_out, so the
    // redeclared block has to carry that instance name. In the other stages the block has no
    // instance name and gl_Position is written directly.
    context.LeaveScope(definitions.Stage() == ShaderStage::TessellationControl ? " gl_out[];"
                                                                               : ";");
}

void DeclareFragmentLayout(CodeGenContext &context)
{
    const GpuGraphicsState &state = context.Definitions.GraphicsState();
    // This layout makes the depth and stencil tests run before the shader, even when the shader
    // discards fragments or writes to memory.
    if (state.ForceEarlyFragmentTests) {
        context.AppendLine("layout (early_fragment_tests) in;");
        context.AppendLine();
    }
    // GLSL puts the origin of gl_FragCoord at the lower left unless it is redeclared, and the
    // redeclaration must come before any use of the variable. It is therefore written ahead of the
    // functions.
    if (state.FragCoordOriginUpperLeft) {
        context.AppendLine("layout (origin_upper_left) in vec4 gl_FragCoord;");
        context.AppendLine();
    }
}

void DeclareHelperFunctions(CodeGenContext &context, StructuredIr::HelperFunctionsMask used)
{
    using StructuredIr::HelperFunctionsMask;
    // Pairs each helper's bit in the mask with the resource that holds its text. The signed atomic
    // helpers are not listed because their text depends on the program's arrays;
    // DeclareSignedAtomicHelpers generates it.
    static constexpr std::pair<HelperFunctionsMask, std::string_view> Helpers[] = {
        {HelperFunctionsMask::MultiplyHighS32,
         "Corvane.Graphics.Shader/CodeGen/Glsl/HelperFunctions/MultiplyHighS32.glsl"},
        {HelperFunctionsMask::MultiplyHighU32,
         "Corvane.Graphics.Shader/CodeGen/Glsl/HelperFunctions/MultiplyHighU32.glsl"},
        {HelperFunctionsMask::SwizzleAdd,
         "Corvane.Graphics.Shader/CodeGen/Glsl/HelperFunctions/SwizzleAdd.glsl"},
    };
    for (const auto &[helper, resource] : Helpers)
        if ((used & helper) != HelperFunctionsMask::None)
            Declarations::AppendHelperFunction(context, resource);
}

// The signed minimum and maximum on each array of uint words: compare-and-swap loops, since
// GLSL's atomicMin and atomicMax compare a uint word unsigned.
void DeclareSignedAtomicHelpers(CodeGenContext &context, StructuredIr::HelperFunctionsMask used)
{
    using StructuredIr::HelperFunctionsMask;
    // The name that ends the helper's own name, paired with the expression that reaches the array.
    // A storage buffer's array is the first field of its block, so a buffer "b" with the field
    // "data" gives "b.data"; a shared memory is the array itself.
    std::vector<std::pair<std::string, std::string>> arrays;
    for (const StructuredIr::BufferDefinition &buffer : context.Properties.StorageBuffers())
        if (Declarations::HasSignedAtomicHelpers(buffer))
            arrays.emplace_back(buffer.Name, buffer.Name + "." + buffer.Type.Fields[0].Name);
    for (const StructuredIr::MemoryDefinition &memory : context.Properties.SharedMemories())
        if (Declarations::HasSignedAtomicHelpers(memory))
            arrays.emplace_back(memory.Name, memory.Name);
    // One function is written per array, because a GLSL parameter is a copy and an atomic needs
    // the buffer or shared variable itself. When a bit is set, every array collected above gets
    // that helper; when it is clear, none does.
    for (const bool isMin : {true, false}) {
        if ((used & (isMin ? HelperFunctionsMask::AtomicMinS32
                           : HelperFunctionsMask::AtomicMaxS32)) == HelperFunctionsMask::None)
            continue;
        for (const auto &[name, array] : arrays) {
            const std::string word = array + "[index]";
            context.AppendLine("int " + Declarations::GetSignedAtomicHelperName(isMin, name) +
                               "(int index, int value)");
            context.EnterScope();
            // A plain read gives the first guess for the swap. The guess may be out of date by the
            // time of the swap, which the loop below detects.
            context.AppendLine("uint old = " + word + ";");
            context.AppendLine("uint seen;");
            // The swap stores only if the word still equals old. Say old is 7 and another
            // invocation writes 2 first: seen becomes 2, nothing is stored, old becomes 2 and the
            // minimum is taken again from 2. Converting between int and uint keeps the bits, so
            // the word 0xFFFFFFFF counts as -1 and stays the minimum against 3, where an unsigned
            // comparison would choose 3.
            context.AppendLine("while ((seen = atomicCompSwap(" + word + ", old, uint(" +
                               (isMin ? "min" : "max") + "(int(old), value)))) != old)");
            context.AppendLine("    old = seen;");
            // At this point old is the value the word had just before the successful swap, which
            // is what GLSL's own atomics return.
            context.AppendLine("return int(old);");
            context.LeaveScope();
            context.AppendLine();
        }
    }
}

void ReplaceAll(std::string &text, std::string_view from, std::string_view to)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since it would match at
    // every position and the loop would not end.
    for (size_t position = text.find(from); position != std::string::npos;
         position = text.find(from, position + to.size()))
        text.replace(position, from.size(), to);
}

} // namespace

void Declarations::Declare(CodeGenContext &context, const StructuredIr::StructuredProgramInfo &info)
{
    const StructuredIr::ShaderProperties &properties = context.Properties;
    // Has to run first: the version line must open the shader, and the extensions must be enabled
    // before a declaration relies on them.
    DeclareVersionAndExtensions(context, info);
    DeclareBuffers(context, properties.ConstantBuffers(), "uniform");
    DeclareBuffers(context, properties.StorageBuffers(), "buffer");
    DeclareMemories(context, properties.LocalMemories(), false);
    DeclareMemories(context, properties.SharedMemories(), true);
    DeclareSamplers(context, properties.Textures());
    DeclareImages(context, properties.Images());
    // A compute shader returns false here and skips both the attributes and the captured position.
    if (DeclareStageLayout(context)) {
        DeclareAttributes(context, info);
        DeclarePositionTransformFeedback(context);
    }
    if (context.Definitions.Stage() == ShaderStage::Fragment)
        DeclareFragmentLayout(context);
    // The helpers come after the buffers and shared memories because the signed atomic helpers
    // name those arrays, and GLSL needs them declared by then.
    DeclareHelperFunctions(context, info.UsedHelperFunctions);
    DeclareSignedAtomicHelpers(context, info.UsedHelperFunctions);
}

AggregateType Declarations::GetBoundComponentType(TextureUsageFlags flags,
                                                  AggregateType defaultType)
{
    // The bound format overrides the default type. The unsigned flag is tested first, so it wins
    // if both are set; with neither, a sampler falls back to FP32 and an image to the component
    // type of its format.
    if ((flags & TextureUsageFlags::UintFormat) != TextureUsageFlags::None)
        return AggregateType::U32;
    if ((flags & TextureUsageFlags::SintFormat) != TextureUsageFlags::None)
        return AggregateType::S32;
    return defaultType;
}

bool Declarations::HasSignedAtomicHelpers(const StructuredIr::BufferDefinition &buffer)
{
    // Only the first field is examined, and it must be an array of plain uint words. A buffer with
    // no fields, or with an array of vectors or of int, gets no helpers.
    return !buffer.Type.Fields.empty() &&
           buffer.Type.Fields[0].Type == (AggregateType::Array | AggregateType::U32);
}

bool Declarations::HasSignedAtomicHelpers(const StructuredIr::MemoryDefinition &memory)
{
    return memory.Type == (AggregateType::Array | AggregateType::U32);
}

std::string Declarations::GetSignedAtomicHelperName(bool isMin, const std::string &arrayName)
{
    // The array's name keeps the functions of different arrays apart: the minimum on "b" is
    // Helper_AtomicMinS32_b. A call has to be spelled with this method too, so that it matches the
    // definition.
    return (isMin ? "Helper_AtomicMinS32_" : "Helper_AtomicMaxS32_") + arrayName;
}

void Declarations::DeclareLocals(CodeGenContext &context,
                                 const StructuredIr::StructuredFunction &function)
{
    // DeclareLocal hands out the name as each variable is printed, so the order of Locals also
    // sets the order of the names.
    for (const StructuredIr::AstOperand *local : function.Locals) {
        const std::string name = context.OperandManager.DeclareLocal(local);
        context.AppendLine(GetVarTypeName(context, local->VarType) + " " + name + ";");
    }
}

std::string Declarations::GetVarTypeName(const CodeGenContext &context, AggregateType type,
                                         bool precise)
{
    // "precise" is put before 32-bit float scalars and vectors only. A host with ReducedPrecision
    // drops it even when the caller asks for it.
    const std::string prefix =
        precise && !context.HostCapabilities.ReducedPrecision ? "precise " : "";
    const AggregateType element = type & AggregateType::ElementTypeMask;
    // The bits from 8 upwards hold the component count less one: 0 is a scalar, and 3 leads to the
    // suffix 3 + 1 = 4, as in "vec4".
    const uint32_t size = static_cast<uint32_t>(type & AggregateType::ElementCountMask) >> 8;
    if ((type & AggregateType::Array) == AggregateType::Invalid) {
        if (size == 0) {
            switch (element) {
            case AggregateType::Void:
                return "void";
            case AggregateType::Bool:
                return "bool";
            case AggregateType::FP32:
                return prefix + "float";
            case AggregateType::FP64:
                return "double";
            case AggregateType::S32:
                return "int";
            case AggregateType::U32:
                return "uint";
            default:
                break;
            }
        } else {
            const std::string count = Number(static_cast<int>(size) + 1);
            switch (element) {
            case AggregateType::Bool:
                return "bvec" + count;
            case AggregateType::FP32:
                return prefix + "vec" + count;
            case AggregateType::FP64:
                return "dvec" + count;
            case AggregateType::S32:
                return "ivec" + count;
            case AggregateType::U32:
                return "uvec" + count;
            default:
                break;
            }
        }
    }
    // Reached for array types, for vectors of void and for element types with no GLSL name here.
    // Callers with an array must remove the Array bit and write the brackets themselves.
    throw ArgumentException("Invalid variable type \"" +
                            IntermediateRepresentation::MemberNames::Of(type) + "\".");
}

void Declarations::DeclareBuffers(CodeGenContext &context,
                                  const std::vector<StructuredIr::BufferDefinition> &buffers,
                                  std::string_view declarationKind)
{
    for (const StructuredIr::BufferDefinition &buffer : buffers) {
        // Descriptor sets exist only in Vulkan's GLSL, so for other targets the qualifier is left
        // out and the binding alone identifies the buffer.
        const std::string set = IsVulkan(context) ? "set = " + Number(buffer.Set) + ", " : "";
        // The layouts place array elements differently: std140 rounds the stride up to 16 bytes,
        // while std430 packs a uint array at 4 bytes each. The wrong one would read the wrong
        // words.
        const char *layout =
            buffer.Layout == StructuredIr::BufferLayout::Std140 ? "std140" : "std430";
        // The block's own name gets an underscore, which leaves the plain name free for the
        // instance after the closing brace. Fields are then reached as instance.field, the form
        // DeclareSignedAtomicHelpers uses.
        context.AppendLine("layout (" + set + "binding = " + Number(buffer.Binding) + ", " +
                           layout + ") " + std::string(declarationKind) + " _" + buffer.Name);
        context.EnterScope();
        for (const StructuredIr::StructureField &field : buffer.Type.Fields)
            context.AppendLine(
                MemberDeclaration(context, field.Type, field.Name, field.ArrayLength));
        context.LeaveScope(" " + buffer.Name + ";");
        context.AppendLine();
    }
}

void Declarations::DeclareMemories(CodeGenContext &context,
                                   const std::vector<StructuredIr::MemoryDefinition> &memories,
                                   bool shared)
{
    // "shared" makes one copy for the whole workgroup. Without it the variable is an ordinary
    // global, of which each invocation has its own copy.
    for (const StructuredIr::MemoryDefinition &memory : memories)
        context.AppendLine(
            std::string(shared ? "shared " : "") +
            MemberDeclaration(context, memory.Type, memory.Name, memory.ArrayLength));
}

void Declarations::DeclareSamplers(CodeGenContext &context,
                                   const std::vector<StructuredIr::TextureDefinition> &textures)
{
    for (const StructuredIr::TextureDefinition &texture : textures) {
        // A separate sampler (type 0) has no texels; the others have the bound component type.
        const AggregateType component = GetBoundComponentType(texture.Flags, AggregateType::FP32);
        // GLSL marks integer texels by a letter in front of the type, as in usampler2D and
        // isampler2D; float texels have none.
        const std::string prefix = component == AggregateType::U32   ? "u"
                                   : component == AggregateType::S32 ? "i"
                                                                     : "";
        // A separate sampler gets no prefix whatever its flags say. A separate texture takes the
        // texture type name, and a texture combined with its sampler takes the sampler type name.
        const std::string type =
            texture.Type == SamplerType::None
                ? SamplerTypeExtensions::GlslSamplerTypeName(texture.Type)
                : prefix + (texture.Separate
                                ? SamplerTypeExtensions::GlslTextureTypeName(texture.Type)
                                : SamplerTypeExtensions::GlslSamplerTypeName(texture.Type));
        const std::string set = IsVulkan(context) ? ", set = " + Number(texture.Set) : "";
        context.AppendLine("layout (binding = " + Number(texture.Binding) + set + ") uniform " +
                           type + " " + texture.Name + ArrayPart(texture.ArrayLength) + ";");
    }
}

void Declarations::DeclareImages(CodeGenContext &context,
                                 const std::vector<StructuredIr::TextureDefinition> &images)
{
    for (const StructuredIr::TextureDefinition &image : images) {
        std::string type = SamplerTypeExtensions::GetGlslImageTypeName(
            image.Type, GetBoundComponentType(
                            image.Flags, TextureFormatExtensions::GetComponentType(image.Format)));
        // "coherent" makes writes to the image visible to other invocations, subject to memory
        // barriers.
        if ((image.Flags & TextureUsageFlags::ImageCoherent) != TextureUsageFlags::None)
            type = "coherent " + type;
        // A format without a GLSL qualifier gives an empty string, and the layout then leaves it
        // out. Loads from such an image depend on GL_EXT_shader_image_load_formatted, enabled at
        // the top of the shader.
        const std::string format = TextureFormatExtensions::ToGlslFormat(image.Format);
        const std::string set = IsVulkan(context) ? ", set = " + Number(image.Set) : "";
        context.AppendLine("layout (binding = " + Number(image.Binding) + set +
                           (format.empty() ? "" : ", " + format) + ") uniform " + type + " " +
                           image.Name + ArrayPart(image.ArrayLength) + ";");
    }
}

void Declarations::DeclareInputAttributes(CodeGenContext &context, std::vector<IoDefinition> inputs)
{
    // An index known only at run time cannot pick among separate variables, so one array covers
    // the attributes and the list in inputs is not used.
    if (context.Definitions.IndexedInputAccess()) {
        // Each vertex of an arrayed stage has an attribute array of its own.
        const bool arrayed = IsArrayAttributeGlsl(context.Definitions.Stage(), false);
        // For an arrayed stage this gives "in_attr[][16]": the first index is the vertex and the
        // second the attribute.
        context.AppendLine("layout (location = 0) in vec4 in_attr" +
                           std::string(arrayed ? "[]" : "") + "[" + Number(IndexedAttributeCount) +
                           "];");
        context.AppendLine();
        return;
    }
    // The list was passed by value, so sorting it affects only this method.
    SortByLocation(inputs);
    for (const IoDefinition &input : inputs)
        DeclareInputAttribute(context, input.Location, input.Component);
    if (!inputs.empty())
        context.AppendLine();
}

void Declarations::DeclareInputAttribute(CodeGenContext &context, int location, int component)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const ShaderStage stage = definitions.Stage();
    const std::string suffix = IsArrayAttributeGlsl(stage, false) ? "[]" : "";
    std::string qualifier;
    // Interpolation is chosen from the first component in use at this location. Constant becomes
    // "flat" and ScreenLinear "noperspective"; any other kind gets no qualifier, which GLSL treats
    // as perspective-correct.
    if (stage == ShaderStage::Fragment) {
        const auto kind =
            definitions.ImapTypes().at(static_cast<size_t>(location)).GetFirstUsedType();
        if (kind == Translation::PixelImap::Constant)
            qualifier = "flat ";
        else if (kind == Translation::PixelImap::ScreenLinear)
            qualifier = "noperspective ";
    }
    const std::string name = "in_attr" + Number(location);
    const std::string place = "layout (location = " + Number(location);
    // Under transform feedback the last vertex-pipeline stage splits its outputs by captured
    // components, so the fragment inputs are split in the same way. If this branch and the one in
    // DeclareOutputAttribute disagreed, the two interfaces would not match.
    if (definitions.TransformFeedbackEnabled() && stage == ShaderStage::Fragment) {
        // A component captured alone becomes a float of its own: location 3, component 1 is
        // declared as in_attr3_y with "component = 1".
        if (definitions.HasTransformFeedbackOutputs(false) &&
            definitions.GetTransformFeedbackOutputComponents(location, component) == 1) {
            context.AppendLine(place + ", component = " + Number(component) + ") " + qualifier +
                               "in float " + name + "_" + ComponentLetter(component) + suffix +
                               ";");
        } else {
            const int components = definitions.GetTransformFeedbackOutputComponents(location, 0);
            context.AppendLine(place + ") in " + CapturedType(components) + " " + name + ";");
        }
        return;
    }
    // PassthroughAttributes has one bit per location, and the shift is applied before the mask:
    // with the value 4, location 2 gives 4 >> 2 & 1 = 1 and location 1 gives 0.
    const bool passthrough = (context.AttributeUsage.PassthroughAttributes >> location & 1) != 0 &&
                             context.HostCapabilities.SupportsGeometryShaderPassthrough;
    // The last argument keeps "precise" out of the declaration.
    const std::string type =
        GetVarTypeName(context, definitions.GetUserDefinedType(location, false), false);
    context.AppendLine("layout (" + std::string(passthrough ? "passthrough, " : "") +
                       "location = " + Number(location) + ") " + qualifier + "in " + type + " " +
                       name + suffix + ";");
}

void Declarations::DeclareInputAttributesPerPatch(CodeGenContext &context,
                                                  std::vector<IoDefinition> inputs)
{
    SortByLocation(inputs);
    for (const IoDefinition &input : inputs)
        DeclareInputAttributePerPatch(context, input.Location);
    if (!inputs.empty())
        context.AppendLine();
}

void Declarations::DeclareInputAttributePerPatch(CodeGenContext &context, int patchLocation)
{
    // The variable is named after the patch location, but its layout uses the location that
    // AttributeUsage assigns, so the two numbers can differ. DeclareOutputAttributePerPatch uses
    // the same mapping, which lets the output of one tessellation stage meet the input of the
    // next.
    context.AppendLine("layout (location = " +
                       Number(context.AttributeUsage.GetPerPatchAttributeLocation(patchLocation)) +
                       ") patch in vec4 patch_attr_" + Number(patchLocation) + ";");
}

void Declarations::DeclareOutputAttributes(CodeGenContext &context,
                                           std::vector<IoDefinition> outputs)
{
    // As for indexed inputs, a single array stands for the outputs and the list is not used. Only
    // a tessellation control shader adds the vertex dimension.
    if (context.Definitions.IndexedOutputAccess()) {
        const bool arrayed = IsArrayAttributeGlsl(context.Definitions.Stage(), true);
        context.AppendLine("layout (location = 0) out vec4 out_attr" +
                           std::string(arrayed ? "[]" : "") + "[" + Number(IndexedAttributeCount) +
                           "];");
        context.AppendLine();
        return;
    }
    SortByLocation(outputs);
    auto first = outputs.begin();
    if (context.Definitions.Stage() == ShaderStage::Fragment &&
        context.Definitions.GraphicsState().DualSourceBlend) {
        // Both blend sources are written here, starting from the lowest location in the sorted
        // list, or from 0 when the list is empty.
        DeclareOutputDualSourceBlendAttribute(context,
                                              outputs.empty() ? 0 : outputs.front().Location);
        // Skips the definitions that the dual-source pair has replaced. The minimum keeps the
        // iterator within a list of fewer than two entries.
        first += std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(outputs.size()));
    }
    for (auto output = first; output != outputs.end(); ++output)
        DeclareOutputAttribute(context, output->Location, output->Component);
    if (first != outputs.end())
        context.AppendLine();
}

void Declarations::DeclareOutputDualSourceBlendAttribute(CodeGenContext &context, int location)
{
    const std::string place = "layout (location = " + Number(location);
    // Both sources share one location and differ only in their index, as dual-source blending
    // requires. The second keeps the name of the next location: for location 0 the pair is
    // out_attr0 and out_attr1, both with "location = 0".
    context.AppendLine(place + ", index = 0) out vec4 out_attr" + Number(location) + ";");
    context.AppendLine(place + ", index = 1) out vec4 out_attr" + Number(location + 1) + ";");
}

void Declarations::DeclareOutputAttribute(CodeGenContext &context, int location, int component)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const ShaderStage stage = definitions.Stage();
    const std::string name =
        "out_attr" + Number(location) + (IsArrayAttributeGlsl(stage, true) ? "[]" : "");
    const std::string place = "layout (location = " + Number(location);
    if (definitions.TransformFeedbackEnabled() && definitions.LastInVertexPipeline()) {
        // A component captured alone is declared as its own float with its own capture place. In a
        // vertex shader, location 1, component 2 becomes out_attr1_z and uses table entry 32 + 4 +
        // 2 = 38.
        if (definitions.HasTransformFeedbackOutputs(true) &&
            definitions.GetTransformFeedbackOutputComponents(location, component) == 1) {
            const std::string feedback =
                TransformFeedbackPart(TransformFeedbackEntry(context, location, component));
            context.AppendLine(place + ", component = " + Number(component) + feedback +
                               ") out float " + name + "_" + ComponentLetter(component) + ";");
        } else {
            // Components captured together form one vector that starts at component 0. The entry
            // of component 0 supplies the offset, and the remaining components follow it in the
            // buffer.
            const int components = definitions.GetTransformFeedbackOutputComponents(location, 0);
            const std::string feedback =
                TransformFeedbackPart(TransformFeedbackEntry(context, location, 0));
            context.AppendLine(place + feedback + ") out " + CapturedType(components) + " " + name +
                               ";");
        }
        return;
    }
    // Only fragment outputs have a type of their own, which must suit the render target; the other
    // stages write vec4.
    const std::string type =
        stage == ShaderStage::Fragment
            ? GetVarTypeName(context, definitions.GetFragmentOutputColorType(location), false)
            : "vec4";
    // GetVarTypeName leaves out "precise" under ReducedPrecision. "invariant" on the first vertex
    // output still demands equal results from shaders that compute it by the same expressions.
    const bool invariant =
        context.HostCapabilities.ReducedPrecision && stage == ShaderStage::Vertex && location == 0;
    context.AppendLine(place + ") " + (invariant ? "invariant out " : "out ") + type + " " + name +
                       ";");
}

void Declarations::DeclareOutputAttributesPerPatch(CodeGenContext &context,
                                                   const std::vector<IoDefinition> &outputs)
{
    // Unlike the per-patch inputs, these are printed in the order info holds them; the explicit
    // locations make the order irrelevant to matching.
    for (const IoDefinition &output : outputs)
        DeclareOutputAttributePerPatch(context, output.Location);
    if (!outputs.empty())
        context.AppendLine();
}

void Declarations::DeclareOutputAttributePerPatch(CodeGenContext &context, int patchLocation)
{
    context.AppendLine("layout (location = " +
                       Number(context.AttributeUsage.GetPerPatchAttributeLocation(patchLocation)) +
                       ") patch out vec4 patch_attr_" + Number(patchLocation) + ";");
}

bool Declarations::IsArrayAttributeGlsl(ShaderStage stage, bool isOutput)
{
    // A tessellation control shader writes one element per output vertex. The stages tested below
    // read a whole patch or primitive, so their inputs have one element per vertex; vertex and
    // fragment shaders have no such dimension.
    if (isOutput)
        return stage == ShaderStage::TessellationControl;
    return stage == ShaderStage::TessellationControl ||
           stage == ShaderStage::TessellationEvaluation || stage == ShaderStage::Geometry;
}

void Declarations::AppendHelperFunction(CodeGenContext &context, std::string_view resourceName)
{
    // The text is looked up by its resource path, so a path in the helper table that does not
    // match an embedded resource ends the translation with an exception.
    std::optional<std::string> text = Common::EmbeddedResources::ReadAllText(resourceName);
    if (!text)
        throw InvalidOperationException("The helper function text " +
                                        TranslatorException::Quote(resourceName) +
                                        " is not built into the translator.");
    // A tab becomes four spaces, the same step the context uses for one level.
    ReplaceAll(*text, "\t", "    ");
    const bool arb = context.HostCapabilities.SupportsShaderBallot;
    // The placeholders stand for built-ins that the ARB and KHR extensions name differently. They
    // are filled in before the text is appended, since "$SUBGROUP_BROADCAST$" is not valid GLSL.
    ReplaceAll(*text, "$SUBGROUP_INVOCATION$",
               arb ? "gl_SubGroupInvocationARB" : "gl_SubgroupInvocationID");
    ReplaceAll(*text, "$SUBGROUP_BROADCAST$", arb ? "readInvocationARB" : "subgroupBroadcast");
    // The whole text goes out as one AppendLine call, which indents only its first line. The
    // layout holds because Declare writes the helpers outside any scope it has opened.
    context.AppendLine(*text);
    context.AppendLine();
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
