// The GLSL text of the operations on memory and resources: loads and stores of buffers, local
// and shared memory, inputs and outputs; image loads, stores and atomics; texture sampling,
// level-of-detail, sample count and size queries.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

// The writers read the operation's sources in order through a running index; a source past
// the operation's raises IndexOutOfRangeException, a resource missing from the program's
// tables KeyNotFoundException.
class InstGenMemory
{
  public:
    InstGenMemory() = delete;

    // The memory location the operation addresses (for a load or an atomic), or the assignment
    // of its last source to it (for a store).
    static std::string GenerateLoadOrStore(CodeGenContext &context,
                                           StructuredIr::AstOperation &operation, bool isStore);
    // The signed minimum or maximum on a word of a storage buffer or shared memory: a call of
    // the helper of that buffer or memory.
    static std::string SignedAtomic(CodeGenContext &context, StructuredIr::AstOperation &operation);
    static std::string ImageLoadOrStore(CodeGenContext &context,
                                        StructuredIr::AstOperation &operation);
    static std::string Lod(CodeGenContext &context, StructuredIr::AstOperation &operation);
    static std::string TextureSample(CodeGenContext &context,
                                     StructuredIr::AstOperation &operation);
    static std::string TextureQuerySamples(CodeGenContext &context,
                                           StructuredIr::AstOperation &operation);
    static std::string TextureQuerySize(CodeGenContext &context,
                                        StructuredIr::AstOperation &operation);

    // The sampler of a texture operation: the combined texture, or the sampler type's
    // constructor over the texture and its separate sampler; array indexes are read from
    // index on.
    static std::string GetSamplerName(CodeGenContext &context,
                                      StructuredIr::AstTextureOperation &operation, int &index);
    // The image of an image operation, indexed by the source at index when it is an array.
    static std::string GetImageName(CodeGenContext &context,
                                    StructuredIr::AstTextureOperation &operation, int &index);
    // "." and the colour component r, g, b or a of index (0 to 3; another raises
    // ArgumentOutOfRangeException).
    static std::string GetMask(int index);
    // "." and x, y, z, w for each of the bits 0 to 3 set in mask, in that order; empty for a
    // mask of none.
    static std::string GetMaskMultiDest(int mask);

  private:
    // A load or store target: its text so far, its type, and the first source not read.
    struct StorageTarget {
        std::string Name;
        IntermediateRepresentation::AggregateType Type;
        int Index;
    };
    static StorageTarget GetBufferTarget(CodeGenContext &context,
                                         StructuredIr::AstOperation &operation);
    static StorageTarget GetMemoryTarget(CodeGenContext &context,
                                         StructuredIr::AstOperation &operation);
    static StorageTarget GetIoTarget(CodeGenContext &context,
                                     StructuredIr::AstOperation &operation);

    // The atomic on an image of half-float pairs, callHead its function, image and coordinates
    // with ", " after them; the value is the next source.
    static std::string HalfPairAtomic(CodeGenContext &context,
                                      StructuredIr::AstOperation &operation,
                                      const std::string &callHead, int &index);

    // The entry of the texture or image table at (set, binding).
    static const StructuredIr::TextureDefinition &
    FindTexture(const std::vector<StructuredIr::TextureDefinition> &table, int set, int binding);
    // name, indexed by the next source when the definition is an array.
    static std::string IndexedName(CodeGenContext &context,
                                   StructuredIr::AstTextureOperation &operation,
                                   const StructuredIr::TextureDefinition &definition, int &index);

    // The four texels of a sample of the operation's texture as floats: the bits of integer
    // texels.
    static std::string FloatBitsOf(CodeGenContext &context,
                                   StructuredIr::AstTextureOperation &operation,
                                   const std::string &texels);
    // A four-component vector of type from with its bits as type to (S32, U32 or FP32).
    static std::string BitsAs(const std::string &vector,
                              IntermediateRepresentation::AggregateType from,
                              IntermediateRepresentation::AggregateType to);
    // The next source as type.
    static std::string Next(CodeGenContext &context, StructuredIr::AstOperation &operation,
                            int &index, IntermediateRepresentation::AggregateType type);
    // count next sources as type: one value, or prefix + count + "(" ... ")".
    static std::string NextVector(CodeGenContext &context, StructuredIr::AstOperation &operation,
                                  int &index, IntermediateRepresentation::AggregateType type,
                                  const char *prefix, int count);

    // The next source as a sample coordinate: S32 with integer coordinates, else FP32 with a
    // NaN replaced by 0.
    static std::string NextCoordinate(CodeGenContext &context,
                                      StructuredIr::AstTextureOperation &operation, int &index,
                                      bool intCoords);
    // The next source as the depth reference, quantised to 16 bits for array textures.
    static std::string NextDepthReference(CodeGenContext &context,
                                          StructuredIr::AstTextureOperation &operation, int &index);
    static std::string GetTextureSampleName(CodeGenContext &context,
                                            StructuredIr::AstTextureOperation &operation);
    // The coordinates of a sample, with the array layer, the depth reference and the dummy
    // element of the 1D shadow form; sets hasSeparateReference when the reference did not fit.
    static std::string GetSampleCoordinates(CodeGenContext &context,
                                            StructuredIr::AstTextureOperation &operation,
                                            int &index, bool &hasSeparateReference);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
