// A small Vulkan runner for the translator's tests: it runs the SPIR-V modules the translator
// produces on the machine's Vulkan device (lavapipe in CI) and hands back what they wrote, so
// tests can compare a translated program's results with a reference. Where the validation layer
// is installed it watches every run, and a run it has anything to say about fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// One buffer a module reads or writes, bound at (set, binding). The data is uploaded before the
// run and replaced by the buffer's contents after it.
struct HarnessBuffer {
    uint32_t set = 0;
    uint32_t binding = 0;
    bool uniform = false; // a uniform buffer; otherwise a storage buffer
    std::vector<uint8_t> data;
    // Not 0: a uniform texel buffer of this VkFormat (uniform is then not looked at).
    uint32_t texel_format = 0;
};

// A picture read back from a colour target: RGBA, 32-bit float per channel, row after row.
struct HarnessPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<float> texels;

    const float *At(uint32_t x, uint32_t y) const { return &texels[(size_t(y) * width + x) * 4]; }
};

// How the vertices of a draw without tessellation form primitives.
enum class HarnessTopology { Triangles, Points, Lines, LineStrip };

// What a graphics run draws: a vertex module (empty: a built-in one that covers the target with
// one triangle and writes nothing else), a fragment module, and the vertex count.
struct HarnessDraw {
    std::vector<uint8_t> vertex;
    std::vector<uint8_t> fragment;
    uint32_t vertex_count = 3;
    uint32_t width = 4;
    uint32_t height = 4;
    // The optional stages between the vertex and fragment modules. Tessellation takes both of
    // its modules; the vertices are then drawn as patches of patch_control_points vertices,
    // otherwise as primitives of the topology.
    std::vector<uint8_t> tessellation_control;
    std::vector<uint8_t> tessellation_evaluation;
    std::vector<uint8_t> geometry;
    uint32_t patch_control_points = 3;
    HarnessTopology topology = HarnessTopology::Triangles;
    // RGBA32F colour targets at locations 0 up.
    uint32_t colour_targets = 1;
    // The primitives stop before the rasteriser: the draw has no fragment module and its
    // targets keep their cleared zero.
    bool rasterizer_discard = false;
};

// The shape of a texture or storage image, as its Vulkan view type.
enum class HarnessImageKind { Image1D, Image2D, Image3D, Cube, Array1D, Array2D, CubeArray };

// The texel formats of the tests' textures and images.
enum class HarnessFormat {
    Rgba32Float,
    Rgba32Uint,
    Rg32Uint,
    R32Uint,
    R32Sint,
    R8Uint,
    D32Float, // depth, for samplers that compare
};

// An image's shape and texels. The data holds every level, level 0 first; within a level the
// layers (six per cube, the faces in Vulkan's order) one after the other, each row after row,
// tightly packed. A multisample image (samples above 1: 2D or 2D array, Rgba32Float, one
// level) holds the samples of each texel one after the other.
struct HarnessImageData {
    HarnessImageKind kind = HarnessImageKind::Image2D;
    HarnessFormat format = HarnessFormat::Rgba32Float;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
    uint32_t layers = 1;
    uint32_t levels = 1;
    std::vector<uint8_t> data;
    uint32_t samples = 1;
};

enum class HarnessFilter { Nearest, Linear };
enum class HarnessWrap { Repeat, ClampToEdge, MirroredRepeat };

// How a texture is sampled: one filter for magnification, minification and between levels;
// with compare, a depth reference passes when it is less than or equal to the texel.
struct HarnessSampler {
    HarnessFilter filter = HarnessFilter::Nearest;
    HarnessWrap wrap = HarnessWrap::ClampToEdge;
    bool compare = false;
};

// A combined image and sampler bound at (set, binding).
struct HarnessTexture {
    uint32_t set = 0;
    uint32_t binding = 0;
    HarnessImageData image;
    HarnessSampler sampler;
};

// A storage image bound at (set, binding); its data is uploaded before the run and replaced
// by the image's contents after it.
struct HarnessStorageImage {
    uint32_t set = 0;
    uint32_t binding = 0;
    HarnessImageData image;
};

// The textures and storage images of a run, beside its buffers.
struct HarnessImages {
    std::vector<HarnessTexture> textures;
    std::vector<HarnessStorageImage> storage;
};

// Bytes per texel of format.
uint32_t harness_texel_bytes(HarnessFormat format);

// The process's one Vulkan instance and device, created on first use with every feature the
// device offers switched on (translated modules may need any of them). The device starts
// threads in the test process, so Get fails a test whose suite name does not end in "Threads"
// (the ctest label "threads", which ThreadSanitizer runs), and ends the process when called so
// from a suite's set-up.
class VulkanHarness
{
  public:
    static VulkanHarness &Get();

    // Whether a device was found; when not, Why() says what failed.
    bool Available() const;
    const std::string &Why() const;

    // The device's name and its subgroup size, for lane-dependent checks.
    const std::string &DeviceName() const;
    uint32_t SubgroupSize() const;

    // Creates a compute pipeline from the module (entry "main"), binds the buffers, dispatches
    // the groups and waits; the buffers then hold what the module left in them.
    testing::AssertionResult Dispatch(const std::vector<uint8_t> &module,
                                      std::vector<HarnessBuffer> &buffers, uint32_t groups_x = 1,
                                      uint32_t groups_y = 1, uint32_t groups_z = 1);

    // As Dispatch, with textures and storage images bound beside the buffers; the storage
    // images then hold what the module left in them.
    testing::AssertionResult Dispatch(const std::vector<uint8_t> &module,
                                      std::vector<HarnessBuffer> &buffers, HarnessImages &images,
                                      uint32_t groups_x = 1, uint32_t groups_y = 1,
                                      uint32_t groups_z = 1);

    // Draws into a cleared (all zero) RGBA32F colour target at location 0 and reads it back.
    testing::AssertionResult Draw(const HarnessDraw &draw, std::vector<HarnessBuffer> &buffers,
                                  HarnessPicture &picture);
    // As Draw, into the draw's colour targets, one picture each, with textures and storage
    // images bound beside the buffers.
    testing::AssertionResult Draw(const HarnessDraw &draw, std::vector<HarnessBuffer> &buffers,
                                  HarnessImages &images, std::vector<HarnessPicture> &pictures);
    // Whether the validation layer watches the runs.
    bool Validated() const;

    VulkanHarness(const VulkanHarness &) = delete;
    VulkanHarness &operator=(const VulkanHarness &) = delete;

  private:
    VulkanHarness();
    template <typename Run>
    testing::AssertionResult Guarded(Run run);

    struct State;
    State *state;
};
