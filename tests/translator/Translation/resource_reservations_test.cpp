/*
 * Checks the binding numbers ResourceReservations sets aside and the slot layout that
 * FillIoOffsetMap builds from an IoUsage. The layout tests fill the map for one StorageKind and
 * then read slots back through OffsetOf. That order matters, since a kind that has not been filled
 * has no slots. The value a fill returns is the number of slots one invocation takes, and inputs
 * and outputs keep separate layouts in the same object.
 */
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::IntermediateRepresentation::IoVariable;
using Corvane::Graphics::Shader::IntermediateRepresentation::StorageKind;

// Folds the success flag and the offset into one number, so a missing slot can be compared like
// any other result. Slots count up from 0, so -1 cannot clash with one.
int OffsetOf(const ResourceReservations &reservations, StorageKind kind, IoVariable variable,
             int location, int component)
{
    int offset = -1;
    return reservations.TryGetOffset(kind, variable, location, component, offset) ? offset : -1;
}

TEST(ResourceReservations, Bindings)
{
    ResourceReservations plain(false, false);
    EXPECT_EQ(plain.ReservedConstantBuffers, 1);
    EXPECT_EQ(plain.ReservedStorageBuffers, 0);
    EXPECT_EQ(plain.ReservedTextures, 0);

    // As the driver makes them: vertex as compute, no transform feedback emulation.
    ResourceReservations driver(false, true);
    EXPECT_EQ(driver.VertexInfoConstantBufferBinding, 1);
    EXPECT_EQ(driver.ReservedConstantBuffers, 2);
    EXPECT_EQ(driver.VertexOutputStorageBufferBinding, 0);
    EXPECT_EQ(driver.GeometryVertexOutputStorageBufferBinding, 1);
    EXPECT_EQ(driver.GeometryIndexOutputStorageBufferBinding, 2);
    EXPECT_EQ(driver.ReservedStorageBuffers, 3);
    EXPECT_EQ(driver.IndexBufferTextureBinding, 0);
    EXPECT_EQ(driver.TopologyRemapBufferTextureBinding, 1);
    EXPECT_EQ(driver.VertexBufferTextureBaseBinding, 2);
    // The vertex buffer textures come last, from binding 2, and the total leaves room for 32 of
    // them: 2 + 32 = 34.
    EXPECT_EQ(driver.ReservedTextures, 34);

    ResourceReservations both(true, true);
    // Transform feedback takes storage bindings 0 to 3 first, which moves the vertex output from 0
    // to 4 and the total to 4 + 3 = 7.
    EXPECT_EQ(both.TfeBufferBaseBinding, 0);
    EXPECT_EQ(both.VertexOutputStorageBufferBinding, 4);
    EXPECT_EQ(both.ReservedStorageBuffers, 7);
}

// Clip distances 0 and 2, the layer and user attributes 1 and 3.
TEST(ResourceReservations, FillIoOffsetMap)
{
    ResourceReservations reservations(false, true);
    // Position takes slots 0 to 3 and the point size slot 4 without being asked for. The clip
    // distances follow at 5 and 6, the layer at 7 and the attributes at 8 and 12, so the total is
    // 4 + 1 + 2 + 1 + 2 * 4 = 16.
    IoUsage usage{FeatureFlags::RtLayer, 0b101, 0b1010};
    EXPECT_EQ(reservations.FillIoOffsetMap(StorageKind::Output, usage), 16);
    EXPECT_EQ(reservations.OutputSizePerInvocation, 16);
    StorageKind out = StorageKind::Output;
    for (int component = 0; component < 4; component++) {
        EXPECT_EQ(OffsetOf(reservations, out, IoVariable::Position, 0, component), component);
        EXPECT_EQ(OffsetOf(reservations, out, IoVariable::UserDefined, 1, component),
                  8 + component);
        EXPECT_EQ(OffsetOf(reservations, out, IoVariable::UserDefined, 3, component),
                  12 + component);
    }
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::PointSize, 0, 0), 4);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::ClipDistance, 0, 0), 5);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::ClipDistance, 0, 2), 6);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::ClipDistance, 0, 1), -1);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::Layer, 0, 0), 7);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::ViewportIndex, 0, 0), -1);
    EXPECT_EQ(OffsetOf(reservations, StorageKind::Input, IoVariable::Position, 0, 0), -1);
}

// The driver's input fill: no features, no clip distances and all 32 user attributes.
TEST(ResourceReservations, InputFillOfTheDriver)
{
    ResourceReservations reservations(false, true);
    IoUsage previous{FeatureFlags::None, 0, 0xFFFFFFFF};
    // Position and point size give 5 slots and the attributes 32 * 4 = 128, which makes 133, so
    // the last component of attribute 31 is slot 132.
    EXPECT_EQ(reservations.FillIoOffsetMap(StorageKind::Input, previous), 133);
    EXPECT_EQ(reservations.InputSizePerInvocation, 133);
    EXPECT_EQ(OffsetOf(reservations, StorageKind::Input, IoVariable::UserDefined, 31, 3),
              5 + 4 * 31 + 3);

    // The outputs are filled on the same object to show that the input size survives. The index
    // takes slot 5 and the mask slot 6.
    IoUsage viewport{FeatureFlags::ViewportIndex | FeatureFlags::ViewportMask, 0, 0};
    EXPECT_EQ(reservations.FillIoOffsetMap(StorageKind::Output, viewport), 7);
    EXPECT_EQ(OffsetOf(reservations, StorageKind::Output, IoVariable::ViewportMask, 0, 0), 6);
    EXPECT_EQ(reservations.InputSizePerInvocation, 133);
}

// Whatever the usage, every slot of the layout belongs to exactly one component of one variable,
// and nothing outside the usage's variables and ranges has a slot.
TEST(ResourceReservations, EverySlotHasOneOwner)
{
    // The layouts come to 5, 144, 16 and 39 slots. In the third, 0x81 marks clip distances 0 and 7
    // and 0x80000001 marks attributes 0 and 31, which tries both ends of each mask: 5 + 2 + 1 + 2
    // * 4 = 16.
    const IoUsage usages[] = {
        {},
        {FeatureFlags::RtLayer | FeatureFlags::ViewportIndex | FeatureFlags::ViewportMask, 0xFF,
         0xFFFFFFFF},
        {FeatureFlags::ViewportMask, 0x81, 0x80000001},
        {FeatureFlags::ViewportIndex, 0x10, 0x00F0F000},
    };
    const IoVariable variables[] = {IoVariable::Position,      IoVariable::PointSize,
                                    IoVariable::ClipDistance,  IoVariable::Layer,
                                    IoVariable::ViewportIndex, IoVariable::ViewportMask,
                                    IoVariable::UserDefined,   IoVariable::FragmentCoord};
    for (const IoUsage &usage : usages) {
        ResourceReservations reservations(false, true);
        const int count = reservations.FillIoOffsetMap(StorageKind::Output, usage);
        std::vector<int> owners(static_cast<size_t>(count), 0);
        for (IoVariable variable : variables) {
            // Both loops run past the valid ranges on either side, as attributes end at location
            // 31 and clip distances at component 7, so a slot given to an index outside them is
            // noticed.
            for (int location = -1; location <= 33; location++) {
                for (int component = -1; component <= 9; component++) {
                    const int offset =
                        OffsetOf(reservations, StorageKind::Output, variable, location, component);
                    if (offset < 0)
                        continue;
                    // This assertion has to be fatal, because an offset past the end would
                    // otherwise index outside the vector on the next line.
                    ASSERT_LT(offset, count);
                    owners[static_cast<size_t>(offset)]++;
                    EXPECT_TRUE(location == 0 || variable == IoVariable::UserDefined);
                    EXPECT_TRUE(component < 4 || variable == IoVariable::ClipDistance);
                }
            }
        }
        for (int slot = 0; slot < count; slot++)
            EXPECT_EQ(owners[static_cast<size_t>(slot)], 1) << "slot " << slot;
        EXPECT_EQ(OffsetOf(reservations, StorageKind::Input, IoVariable::Position, 0, 0), -1);
    }
}

// The specials in use follow the clip distances in their order, whichever of them are used.
TEST(ResourceReservations, SpecialsInOrder)
{
    ResourceReservations reservations(false, true);
    IoUsage usage{FeatureFlags::RtLayer | FeatureFlags::ViewportIndex | FeatureFlags::ViewportMask,
                  0b11, 0b1};
    EXPECT_EQ(reservations.FillIoOffsetMap(StorageKind::Output, usage), 14);
    const StorageKind out = StorageKind::Output;
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::Layer, 0, 0), 7);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::ViewportIndex, 0, 0), 8);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::ViewportMask, 0, 0), 9);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::UserDefined, 0, 0), 10);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::Layer, 1, 0), -1);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::UserDefined, 0, 4), -1);

    // Filling a kind again replaces its layout.
    EXPECT_EQ(reservations.FillIoOffsetMap(StorageKind::Output, IoUsage{}), 5);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::Layer, 0, 0), -1);
    EXPECT_EQ(OffsetOf(reservations, out, IoVariable::UserDefined, 0, 0), -1);
}

TEST(ResourceReservations, VectorOrArrayVariables)
{
    EXPECT_TRUE(ResourceReservations::IsVectorOrArrayVariable(IoVariable::ClipDistance));
    EXPECT_TRUE(ResourceReservations::IsVectorOrArrayVariable(IoVariable::Position));
    // A user attribute has four component slots, yet the answer is false, so this method does not
    // tell whether a variable has several components.
    EXPECT_FALSE(ResourceReservations::IsVectorOrArrayVariable(IoVariable::UserDefined));
}

TEST(IoUsage, CombineAndFeatures)
{
    IoUsage a{FeatureFlags::RtLayer, 0x03, 0x1};
    IoUsage b{FeatureFlags::ViewportMask, 0x04, 0x8};
    IoUsage both = a.Combine(b);
    // The masks are merged bit by bit: 0x03 | 0x04 = 0x07 and 0x1 | 0x8 = 0x9.
    EXPECT_EQ(both.ClipDistancesWritten, 0x07);
    EXPECT_EQ(both.UserDefinedMap, 0x9u);
    EXPECT_TRUE(both.UsesRtLayer());
    EXPECT_TRUE(both.UsesViewportMask());
    EXPECT_FALSE(both.UsesViewportIndex());
}

} // namespace
