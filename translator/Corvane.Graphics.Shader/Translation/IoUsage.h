// Which special outputs a decoded program writes: the summary that output locations are
// reserved from.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"

namespace Corvane::Graphics::Shader::Translation
{

struct IoUsage {
    FeatureFlags UsedFeatures = FeatureFlags::None;
    // Bit i: clip distance i is written.
    uint8_t ClipDistancesWritten = 0;
    // Bit i: user output attribute i is written.
    uint32_t UserDefinedMap = 0;

    bool UsesRtLayer() const { return Has(FeatureFlags::RtLayer); }
    bool UsesViewportIndex() const { return Has(FeatureFlags::ViewportIndex); }
    bool UsesViewportMask() const { return Has(FeatureFlags::ViewportMask); }

    // The member-wise or of both.
    IoUsage Combine(const IoUsage &other) const
    {
        return {UsedFeatures | other.UsedFeatures,
                static_cast<uint8_t>(ClipDistancesWritten | other.ClipDistancesWritten),
                UserDefinedMap | other.UserDefinedMap};
    }

  private:
    bool Has(FeatureFlags feature) const { return (UsedFeatures & feature) == feature; }
};

} // namespace Corvane::Graphics::Shader::Translation
