/*
 * Builds a compute program around a piece of shader assembly, translates it, runs it on the Vulkan
 * device and copies the results back into the caller's rows. WrappedProgram makes the text and
 * Translated turns it into a program; the main RunRowsOnDevice then checks the module, fills the
 * buffers and images at the bindings the program declares, dispatches, and reads back. The order
 * of the buffers and of the storage images matters, since the results are found again by position.
 * The comparing functions at the end repeat such runs on copies of the same input rows and report
 * words that differ.
 */
#include "tests/translator/support/device_run.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/glslang_tools.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/vulkan_harness.h"

namespace Corvane::Graphics::Shader::Testing
{

namespace
{

// Where the program finds the storage buffer's descriptor (base low, high, size) in constant
// buffer 0, in bytes.
constexpr int DescriptorOffset = 0x110;
// What the harness binds for each constant buffer: the descriptor, the words the program sets
// in constant buffer 1 (.cb1) and zeros.
constexpr size_t ConstantBufferBytes = 0x10000;

// Words are addressed in bytes from the row's start, so word 3 is loaded from offset 12 past the
// address in R20.
std::string Load(int reg, int word)
{
    return "LDG.E.Bits(48,3)=4.Bits(20,24)=" + std::to_string(4 * word) + " R" +
           std::to_string(reg) + ", R20\n";
}

// The counterpart of Load, with the same byte offsets, so a stored word lands in the row the
// inputs came from.
std::string Store(int reg, int word)
{
    return "STG.E.Bits(48,3)=4.Bits(20,24)=" + std::to_string(4 * word) + " R" +
           std::to_string(reg) + ", R20\n";
}

// The special registers that number a row: the workgroup's X and the invocation's X.
constexpr int CtaIdX = 0x25;
constexpr int TidX = 0x21;

// The compute program: R20 = the descriptor's base + the row's offset.
std::string WrappedProgram(const std::string &body, int inputs, const std::vector<int> &outputs,
                           DeviceSpread spread, int descriptorSlot)
{
    // A row is 16 words or 64 bytes, so the shift is 6 and row 3 starts at byte 192. The shift
    // equals a multiplication only while the row size is a power of two.
    const int shift = std::countr_zero(DeviceRows::RowWords * 4);
    // With one invocation per workgroup the workgroup's number is the row; with a single workgroup
    // the invocation's number is.
    const int rowRegister = spread == DeviceSpread::GroupPerRow ? CtaIdX : TidX;
    const std::string descriptor = "c[" + std::to_string(descriptorSlot) + "][";
    // R23 holds the row number, R22 its byte offset, and R20 and R21 the two halves of the base.
    // The offset is added to the low half alone, which suffices because the descriptor written for
    // the run has base 0.
    std::string text = "S2R.Bits(20,8)=" + std::to_string(rowRegister) +
                       " R23\n"
                       "SHL R22, R23, " +
                       std::to_string(shift) + "\nMOV R20, " + descriptor +
                       std::to_string(DescriptorOffset) + "]\nMOV R21, " + descriptor +
                       std::to_string(DescriptorOffset + 4) + "]\nIADD R20, R20, R22\n";
    // Input i goes to register i, so inputs must stay below 20 or the loads would overwrite the
    // address in R20 while it is still needed.
    for (int i = 0; i < inputs; i++)
        text += Load(i, i);
    text += body + "\n";
    // Outputs follow the inputs: with 2 inputs and outputs {5, 7}, R5 goes to word 2 and R7 to
    // word 3. Inputs and outputs together must fit in the 16 words of a row, or the stores would
    // reach into the next one.
    for (size_t i = 0; i < outputs.size(); i++)
        text += Store(outputs[i], inputs + static_cast<int>(i));
    return text + "EXIT\n";
}

std::vector<uint8_t> Bytes(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// A compute accessor whose workgroup is width invocations wide, for a host of the device's
// subgroup size, with the assembled program's code and constant buffer 1 (jump tables).
class DeviceAccessor : public FakeGpuAccessor
{
  public:
    // The subgroup size comes from the harness, so even a translation without a dispatch needs the
    // harness to be available.
    DeviceAccessor(int width, int gatherBiasPrecision) : width_(width)
    {
        HostSubgroupSize = static_cast<int>(VulkanHarness::Get().SubgroupSize());
        HostGatherBiasPrecision = gatherBiasPrecision;
    }
    int Local(int axis) const override { return axis == 0 ? width_ : 1; }
    // Offsets that are negative or leave fewer than four bytes read as 0, in line with the zeros
    // that pad the bound constant buffer after the program's own words.
    uint32_t ConstantBuffer1Read(int offset) override
    {
        uint32_t word = 0;
        if (offset >= 0 && static_cast<size_t>(offset) + 4 <= ConstantBuffer1.size())
            memcpy(&word, ConstantBuffer1.data() + offset, 4);
        return word;
    }

    // Filled by Translated once the program is assembled, and needed before decoding starts.
    std::vector<uint8_t> ConstantBuffer1;

  private:
    int width_;
};

Translation::TranslationFlags TranslationFlagsOf(DeviceTranslation translation)
{
    using Translation::TranslationFlags;
    // The default translation sets Compute alone; the other flags are added for choices that
    // depart from it.
    TranslationFlags flags = TranslationFlags::Compute;
    if (!translation.Optimize)
        flags |= TranslationFlags::NoOptimizations;
    if (translation.Debug)
        flags |= TranslationFlags::DebugMode;
    return flags;
}

// For example, Optimize off with Debug on gives "not optimised, debug". SPIR-V is not mentioned,
// being the default language.
std::string Describe(DeviceTranslation translation)
{
    return std::string(translation.Optimize ? "optimised" : "not optimised") +
           (translation.Debug ? ", debug" : "") +
           (translation.Language == Translation::TargetLanguage::Glsl ? ", through GLSL" : "");
}

// The first row whose words differ between expected and actual, described, or nothing.
std::optional<std::string> FirstDifference(const DeviceRows &expected, const DeviceRows &actual)
{
    // All 16 words are compared, so a changed input word counts as a difference too. Both tables
    // must have the same number of rows, as the loop is bounded by expected alone.
    for (size_t i = 0; i < expected.Count(); i++) {
        const uint32_t *want = expected.Row(i);
        const uint32_t *got = actual.Row(i);
        if (std::equal(want, want + DeviceRows::RowWords, got))
            continue;
        std::ostringstream text;
        // The row number is written before std::hex takes effect, so it stays decimal while the
        // words are hexadecimal.
        text << "row " << i << std::hex << ":";
        for (size_t word = 0; word < DeviceRows::RowWords; word++)
            text << " 0x" << got[word];
        text << " instead of";
        for (size_t word = 0; word < DeviceRows::RowWords; word++)
            text << " 0x" << want[word];
        return text.str();
    }
    return std::nullopt;
}

// The translator's own constant buffer, bound at set 0, binding 0: every render scale 1, so
// texel fetches and size queries read the texture as it is.
HarnessBuffer SupportBufferOfScaleOne()
{
    HarnessBuffer support{0, 0, true, std::vector<uint8_t>(SupportBuffer::RequiredSize)};
    const float one = 1.0f;
    // Each field from the render scales up to TfeOffsetOffset gets 1.0 in its first four bytes;
    // everything else in the buffer stays zero.
    for (int offset = SupportBuffer::RenderScaleOffset; offset < SupportBuffer::TfeOffsetOffset;
         offset += SupportBuffer::FieldSize)
        memcpy(support.data.data() + offset, &one, sizeof one);
    return support;
}

// Must run before decoding, since the translator gets its answers from these tables. Entries are
// keyed by handle and slot together, so a later texture or image with the same pair replaces the
// earlier answers.
void Describe(FakeGpuAccessor &accessor, const std::vector<DeviceTexture> &textures)
{
    for (const DeviceTexture &texture : textures) {
        accessor.SamplerTypes[{texture.Handle, texture.CbufSlot}] = texture.Type;
        accessor.ComponentTypes[{texture.Handle, texture.CbufSlot}] = texture.Component;
        accessor.Formats[{texture.Handle, texture.CbufSlot}] = texture.Format;
    }
}

bool Names(const TextureDescriptor &descriptor, const DeviceTexture &texture)
{
    return descriptor.CbufSlot == texture.CbufSlot && descriptor.Handle == texture.Handle;
}

// Returns the first match, as a pointer into textures that holds only while the vector is not
// changed, or null when the run has none.
const DeviceTexture *FindByHandle(const std::vector<DeviceTexture> &textures,
                                  const TextureDescriptor &descriptor)
{
    for (const DeviceTexture &texture : textures)
        if (Names(descriptor, texture))
            return &texture;
    return nullptr;
}

// The VkFormat of a buffer texture's texels.
uint32_t TexelBufferFormat(HarnessFormat format)
{
    switch (format) {
    case HarnessFormat::Rgba32Float:
        return 109; // VK_FORMAT_R32G32B32A32_SFLOAT
    case HarnessFormat::Rgba32Uint:
        return 107; // VK_FORMAT_R32G32B32A32_UINT
    case HarnessFormat::R32Uint:
        return 98; // VK_FORMAT_R32_UINT
    case HarnessFormat::R32Sint:
        return 99; // VK_FORMAT_R32_SINT
    default:
        // This leaves the run as an exception, unlike a missing handle, which PlaceImages reports
        // as a failed assertion.
        throw std::invalid_argument("no buffer texture format for the test's texels");
    }
}

// Places the run's textures and storage images at the bindings the program declares for
// their handles, buffer textures as texel buffers among the buffers; fails for a descriptor
// whose handle the run has no image for.
testing::AssertionResult PlaceImages(const Translation::ShaderProgram &program,
                                     const DeviceResources &resources, HarnessImages &images,
                                     std::vector<HarnessBuffer> &buffers)
{
    for (const TextureDescriptor &descriptor : program.Info().Textures()) {
        const DeviceTexture *texture = FindByHandle(resources.Textures, descriptor);
        if (!texture)
            return testing::AssertionFailure() << "no texture for the handle " << descriptor.Handle;
        // The type is masked before the comparison so that flags beside the basic kind do not hide
        // a buffer texture.
        if ((descriptor.Type & SamplerType::Mask) == SamplerType::TextureBuffer) {
            buffers.push_back({uint32_t(descriptor.Set), uint32_t(descriptor.Binding), false,
                               texture->Image.data, TexelBufferFormat(texture->Image.format)});
            continue;
        }
        images.textures.push_back({uint32_t(descriptor.Set), uint32_t(descriptor.Binding),
                                   texture->Image, texture->Sampler});
    }
    for (const TextureDescriptor &descriptor : program.Info().Images()) {
        const DeviceTexture *image = FindByHandle(resources.Images, descriptor);
        if (!image)
            return testing::AssertionFailure() << "no image for the handle " << descriptor.Handle;
        // One entry is added per image descriptor, in the program's order. TakeStorageBack relies
        // on entry i belonging to descriptor i.
        images.storage.push_back(
            {uint32_t(descriptor.Set), uint32_t(descriptor.Binding), image->Image});
    }
    return testing::AssertionSuccess();
}

// Hands each storage image's contents back to the resource it came from.
void TakeStorageBack(const Translation::ShaderProgram &program, const HarnessImages &images,
                     DeviceResources &resources)
{
    // Meant to run after the dispatch, when images holds what the program left. If several
    // descriptors name the same image, the contents of the last one remain.
    for (size_t i = 0; i < images.storage.size(); i++)
        for (DeviceTexture &image : resources.Images)
            if (Names(program.Info().Images()[i], image))
                image.Image.data = images.storage[i].image.data;
}

// The wrapped program for count rows, translated as the run asks; constantBuffer1, when given,
// receives the words the program sets in constant buffer 1.
testing::AssertionResult Translated(const std::string &body, int inputs,
                                    const std::vector<int> &outputs, size_t count,
                                    const DeviceRun &run,
                                    std::optional<Translation::ShaderProgram> &program,
                                    std::vector<uint8_t> *constantBuffer1 = nullptr)
{
    const bool perInvocation = run.Spread == DeviceSpread::InvocationPerRow;
    // The workgroup is as wide as the table for InvocationPerRow, so 32 rows make 32 invocations;
    // otherwise it is 1 wide.
    DeviceAccessor accessor(perInvocation ? static_cast<int>(count) : 1, run.GatherBiasPrecision);
    if (run.Resources) {
        Describe(accessor, run.Resources->Textures);
        Describe(accessor, run.Resources->Images);
    }
    const AssembledShader shader = MaxwellAssembler::Assemble(
        WrappedProgram(body, inputs, outputs, run.Spread, run.DescriptorSlot));
    accessor.Code = shader.Bytes();
    accessor.ConstantBuffer1 = shader.ConstantBuffer1;
    if (constantBuffer1)
        *constantBuffer1 = shader.ConstantBuffer1;
    // A TranslatorException becomes a failed assertion and leaves program unset. Assembly happens
    // before the try, so an error in the test's own text is not reported as a failed translation.
    try {
        program = Translation::Translator::DecodeShader(0, accessor,
                                                        {run.Translation.Language,
                                                         Translation::TargetGraphicsApi::Vulkan,
                                                         TranslationFlagsOf(run.Translation)})
                      .Translate(false);
    } catch (const TranslatorException &error) {
        return testing::AssertionFailure() << "translation failed: " << error.what();
    }
    return testing::AssertionSuccess();
}

} // namespace

testing::AssertionResult RunRowsOnDevice(const std::string &body, int inputs,
                                         const std::vector<int> &outputs, DeviceRows &rows,
                                         const DeviceRun &run)
{
    DeviceResources *resources = run.Resources;
    std::optional<Translation::ShaderProgram> program;
    std::vector<uint8_t> constantBuffer1;
    if (testing::AssertionResult made =
            Translated(body, inputs, outputs, rows.Count(), run, program, &constantBuffer1);
        !made)
        return made;
    // For SPIR-V the translator's binary is validated and run as it is. For GLSL, module is passed
    // to glsl_compiled along with the source, and what it holds afterwards is what gets
    // dispatched.
    std::vector<uint8_t> module = program->BinaryCode();
    if (testing::AssertionResult valid =
            run.Translation.Language == Translation::TargetLanguage::Glsl
                ? glsl_compiled(program->Code(), ShaderStage::Compute, module)
                : spirv_valid(module);
        !valid)
        return valid;
    // The rows are bound to a single storage buffer, so a program that declares none, or a second
    // one, could not be given its data correctly.
    if (program->Info().SBuffers().size() != 1)
        return testing::AssertionFailure()
               << program->Info().SBuffers().size() << " storage buffers instead of 1";

    std::vector<HarnessBuffer> buffers;
    for (const BufferDescriptor &cbuf : program->Info().CBuffers()) {
        // The buffer starts as zeros at its full size, so the parts not filled below read as 0.
        HarnessBuffer uniform{uint32_t(cbuf.Set), uint32_t(cbuf.Binding), true,
                              std::vector<uint8_t>(ConstantBufferBytes)};
        if (cbuf.Slot == 1)
            std::copy_n(constantBuffer1.begin(),
                        std::min(constantBuffer1.size(), ConstantBufferBytes),
                        uniform.data.begin());
        // The descriptor says base 0 and the table's size in bytes, so 3 rows give 192. This check
        // is separate from the one for slot 1: with DescriptorSlot 1 the descriptor is written
        // over the program's words at that offset.
        if (cbuf.Slot == run.DescriptorSlot) {
            const uint32_t descriptor[3] = {0, 0, uint32_t(rows.Words.size() * 4)};
            memcpy(uniform.data.data() + DescriptorOffset, descriptor, sizeof descriptor);
        }
        buffers.push_back(std::move(uniform));
    }
    HarnessImages images;
    if (resources) {
        // Added before the rows' buffer, as are the buffer textures from PlaceImages, because the
        // rows' buffer has to be last.
        buffers.push_back(SupportBufferOfScaleOne());
        if (testing::AssertionResult placed = PlaceImages(*program, *resources, images, buffers);
            !placed)
            return placed;
    }
    const BufferDescriptor &storage = program->Info().SBuffers()[0];
    // Must stay the last buffer added: the results are read from buffers.back() after the
    // dispatch.
    buffers.push_back({uint32_t(storage.Set), uint32_t(storage.Binding), false, Bytes(rows.Words)});
    // One workgroup of every row, or one workgroup per row.
    const uint32_t groups =
        run.Spread == DeviceSpread::InvocationPerRow ? 1 : uint32_t(rows.Count());
    if (testing::AssertionResult ran =
            VulkanHarness::Get().Dispatch(module, buffers, images, groups);
        !ran)
        return ran;
    // The whole table is copied back, inputs included. Every failure returns before this point, so
    // a failed run leaves rows as they were.
    memcpy(rows.Words.data(), buffers.back().data.data(), rows.Words.size() * 4);
    if (resources)
        TakeStorageBack(*program, images, *resources);
    return testing::AssertionSuccess();
}

// inputs may hold at most RowWords values, since the row is resized to that length before they are
// copied in. The iterator is taken after the resize, which may move the storage. A third row
// starts at word 32.
void DeviceRows::Add(const std::vector<uint32_t> &inputs)
{
    const size_t start = Words.size();
    Words.resize(start + RowWords);
    std::copy(inputs.begin(), inputs.end(), Words.begin() + start);
}

testing::AssertionResult RunRowsOnDevice(const std::string &body, int inputs,
                                         const std::vector<int> &outputs, DeviceRows &rows,
                                         DeviceSpread spread, DeviceTranslation translation)
{
    return RunRowsOnDevice(body, inputs, outputs, rows, DeviceRun{spread, translation});
}

// The spread is fixed to one workgroup per row here; a run with resources and another spread needs
// the DeviceRun overload.
testing::AssertionResult RunRowsOnDevice(const std::string &body, int inputs,
                                         const std::vector<int> &outputs, DeviceRows &rows,
                                         DeviceResources &resources, DeviceTranslation translation)
{
    return RunRowsOnDevice(body, inputs, outputs, rows,
                           DeviceRun{DeviceSpread::GroupPerRow, translation, &resources});
}

// All defaults: optimised, without debug mode, and SPIR-V as the language.
const DeviceTranslation ThroughSpirv{};
const DeviceTranslation ThroughGlsl{true, false, Translation::TargetLanguage::Glsl};

const char *LanguageName(const DeviceTranslation &translation)
{
    return translation.Language == Translation::TargetLanguage::Glsl ? "GLSL" : "SPIR-V";
}

testing::AssertionResult RunRowsInEveryTranslation(const std::string &body, int inputs,
                                                   const std::vector<int> &outputs,
                                                   DeviceRows &rows, DeviceSpread spread)
{
    // Kept before the first run, which overwrites rows with its results; each later run must start
    // from the same inputs.
    const DeviceRows given = rows;
    if (testing::AssertionResult ran = RunRowsOnDevice(body, inputs, outputs, rows, spread); !ran)
        return ran;
    // Together with the default run above, these cover the four combinations of Optimize and
    // Debug. The language stays SPIR-V in all of them.
    for (const DeviceTranslation translation :
         {DeviceTranslation{true, true}, DeviceTranslation{false, false},
          DeviceTranslation{false, true}}) {
        DeviceRows other = given;
        if (testing::AssertionResult ran =
                RunRowsOnDevice(body, inputs, outputs, other, spread, translation);
            !ran)
            return ran << " (" << Describe(translation) << ")";
        // rows holds the default run's results and serves as the expected side, so the message
        // shows the other run's words first.
        if (std::optional<std::string> difference = FirstDifference(rows, other))
            return testing::AssertionFailure()
                   << Describe(translation) << ", " << *difference << " when optimised";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult GlslRunMatchesSpirvRun(const std::string &body, int inputs,
                                                const std::vector<int> &outputs, DeviceRows &rows,
                                                DeviceSpread spread)
{
    // Copied before the SPIR-V run changes rows, so that both runs start from equal inputs.
    DeviceRows glsl = rows;
    if (testing::AssertionResult ran = RunRowsOnDevice(body, inputs, outputs, rows, spread); !ran)
        return ran << "\n(the SPIR-V run)";
    if (testing::AssertionResult ran =
            RunRowsOnDevice(body, inputs, outputs, glsl, spread, ThroughGlsl);
        !ran)
        return ran << "\n(the GLSL run)";
    std::ostringstream differences;
    int count = 0;
    for (size_t i = 0; i < rows.Count(); i++)
        for (size_t word = size_t(inputs); word < DeviceRows::RowWords; word++)
            if (rows.Row(i)[word] != glsl.Row(i)[word] && count++ < 3)
                differences << "row " << i << " word " << word << ": 0x" << std::hex
                            << glsl.Row(i)[word] << " from the GLSL, 0x" << rows.Row(i)[word]
                            << " from the SPIR-V" << std::dec << "\n";
    if (count == 0)
        return testing::AssertionSuccess();
    std::optional<Translation::ShaderProgram> program;
    // The runs do not hand out their program, so it is translated again to show its GLSL. The
    // result is not checked because the same translation has just succeeded in the GLSL run.
    Translated(body, inputs, outputs, rows.Count(), DeviceRun{spread, ThroughGlsl}, program);
    return testing::AssertionFailure() << count << " words differ:\n"
                                       << differences.str() << "in the run of the GLSL:\n"
                                       << program->Code();
}

} // namespace Corvane::Graphics::Shader::Testing
