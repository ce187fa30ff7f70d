// The GPU accessor of one job: it answers translation's questions from the job object and the
// bytes of its code file, and collects the notes and the queried slots for the job's report.
#pragma once

#include <stdint.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "app/DwakXlate.h"
#include "app/Json.h"

// Textures and images are addressed in the job by slot: a handle whose word offset w in the
// texture constant buffer gives o = 4w - 360, with 0 <= o <= 1023 and o a multiple of 8, has
// slot o / 8 (TexSlot). Where the job has no answer for a slot, the accessor answers with a
// default and records a note.
class DwakXlate::Accessor final : public Corvane::Graphics::Shader::IGpuAccessor
{
  public:
    // Reads and checks the job's compute, host, pipeline and transform feedback values now, so
    // that a value of the wrong form or out of its range fails the job before translation
    // starts (FormatException, ArgumentOutOfRangeException). The texture and image tables
    // ("tex", "img", "texint", "imgint") are read when translation asks for a slot. job must
    // outlive the accessor.
    Accessor(std::vector<uint8_t> code, const Json &job);

    Corvane::Graphics::Shader::CodeView GetCode(uint64_t address, int minimumSize) override;
    // 0 and a note when the word lies outside the job's "c1" bytes.
    uint32_t ConstantBuffer1Read(int offset) override;
    // The kind named by the slot's "tex" entry, else its "img" entry; Texture2D and a note when
    // neither has one. Records the slot in QueriedTextureSlots.
    Corvane::Graphics::Shader::SamplerType QuerySamplerType(int handle, int cbufSlot) override;
    // The "fmt" of the slot's "img" object; R8G8B8A8Unorm and a note when it has none.
    // Records the slot in QueriedImageSlots.
    Corvane::Graphics::Shader::TextureFormat QueryTextureFormat(int handle, int cbufSlot) override;
    // From "texint" (texture constant buffer bytes 32 to 287 and 360 to 1383) or "imgint"
    // (bytes 288 to 359), each range numbering its entries by 8 bytes; Float where absent.
    Corvane::Graphics::Shader::AttributeType QueryTextureComponentType(int handle,
                                                                       int cbufSlot) override;

    int Local(int axis) const override;
    int QueryComputeSharedMemorySize() const override { return sharedMemorySize_; }
    Corvane::Graphics::Shader::GpuGraphicsState QueryGraphicsState() const override
    {
        return graphicsState_;
    }
    bool QueryHostSupportsShaderFloat64() const override { return supportsFloat64_; }
    int QueryHostGatherBiasPrecision() const override { return gatherBiasPrecision_; }
    bool QueryHostReducedPrecision() const override { return reducedPrecision_; }
    bool QueryHasUnalignedStorageBuffer() const override { return unalignedStorageBuffers_; }
    int QueryHostStorageBufferOffsetAlignment() const override { return storageBufferAlignment_; }
    int QueryHostSubgroupSize() const override { return subgroupSize_; }
    bool QueryTransformFeedbackEnabled() const override { return transformFeedback_.enabled; }
    std::vector<uint8_t> QueryTransformFeedbackVaryingLocations(int buffer) const override;
    int QueryTransformFeedbackStride(int buffer) const override;
    int CreateBinding(int count) override;
    // The program keeps no log: the message is dropped.
    void Log(std::string_view) override {}

    // The notes for the report, in the order they were added.
    const std::vector<std::string> &Notes() const { return notes_; }
    const std::set<int> &QueriedTextureSlots() const { return queriedTextureSlots_; }
    const std::set<int> &QueriedImageSlots() const { return queriedImageSlots_; }

    // The slot of handle in the texture constant buffer, or -1. A cbufSlot that is not negative
    // and whose low 16 bits are not 2 names another constant buffer: no slot.
    static int TexSlot(int handle, int cbufSlot);

  private:
    void NoteConstantBuffer1OutOfRange(int offset);
    struct TransformFeedback {
        bool enabled = false;
        std::vector<uint8_t> locations; // buffer 0's varying locations
        int stride = 0;                 // buffer 0's stride
    };

    static TransformFeedback ReadTransformFeedback(const Json &job);
    // The kind name of slot in the job's table ("tex" or "img"), or null when it has none.
    const std::string *KindEntry(const char *table, int slot) const;

    const Json &job_;
    std::vector<uint8_t> code_;
    std::vector<uint8_t> constantBuffer1_;
    std::array<int, 3> localSize_;
    int sharedMemorySize_;
    int gatherBiasPrecision_;
    bool reducedPrecision_;
    bool supportsFloat64_;
    bool unalignedStorageBuffers_;
    int storageBufferAlignment_;
    int subgroupSize_;
    Corvane::Graphics::Shader::GpuGraphicsState graphicsState_;
    TransformFeedback transformFeedback_;

    std::vector<std::string> notes_;
    size_t constantBuffer1Note_ = 0; // index of the note counting reads past constant buffer 1
    std::string constantBuffer1FirstNote_;
    int constantBuffer1OutOfRange_ = 0;
    std::set<int> queriedTextureSlots_;
    std::set<int> queriedImageSlots_;
    int nextBinding_ = 1;
};
