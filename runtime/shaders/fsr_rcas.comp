// FidelityFX Super Resolution 1, robust contrast-adaptive sharpening (RCAS), after AMD's
// published algorithm: each pixel is sharpened with the cross of its four neighbours, by the
// largest negative lobe that cannot push any channel outside 0..1, less in noisy areas.
#version 450

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;

layout(push_constant) uniform Params {
    vec2 out_size;
    float stops; // sharpness in stops: 0 is the strongest, each stop halves it
} p;

// The strongest lobe allowed, so the kernel stays a sharpening one.
const float RCAS_LIMIT = 0.25 - 1.0 / 16.0;
// Keeps divisions by a black neighbourhood finite.
const float TINY = 1.0 / 65536.0;

vec3 tap_colour(ivec2 pos)
{
    return texelFetch(src, clamp(pos, ivec2(0), ivec2(p.out_size) - 1), 0).rgb;
}

float luma(vec3 c)
{
    return c.b * 0.5 + (c.r * 0.5 + c.g);
}

vec3 rcas(ivec2 ip)
{
    //    b
    //  d e f
    //    h
    vec3 b = tap_colour(ip + ivec2(0, -1));
    vec3 d = tap_colour(ip + ivec2(-1, 0));
    vec3 e = tap_colour(ip);
    vec3 f = tap_colour(ip + ivec2(1, 0));
    vec3 h = tap_colour(ip + ivec2(0, 1));

    // Noise: how far the centre's luma stands from its neighbours' mean, against their range.
    float bl = luma(b), dl = luma(d), el = luma(e), fl = luma(f), hl = luma(h);
    float range = max(max(max(bl, dl), max(el, fl)), hl) - min(min(min(bl, dl), min(el, fl)), hl);
    float nz = 0.25 * (bl + dl + fl + hl) - el;
    nz = clamp(abs(nz) / max(range, TINY), 0.0, 1.0);
    nz = -0.5 * nz + 1.0;

    // The lobe at which a channel would reach 0 or 1.
    vec3 mn4 = min(min(b, d), min(f, h));
    vec3 mx4 = max(max(b, d), max(f, h));
    vec3 hit_min = min(mn4, e) / max(4.0 * mx4, TINY);
    vec3 hit_max = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, -TINY);
    vec3 lobe3 = max(-hit_min, hit_max);
    float lobe = max(-RCAS_LIMIT, min(max(max(lobe3.r, lobe3.g), lobe3.b), 0.0)) * exp2(-p.stops);
    lobe *= nz;

    return (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
}

void main()
{
    uint t = gl_LocalInvocationID.x;
    uvec2 base = gl_WorkGroupID.xy * 16u + uvec2(t % 8u, t / 8u);
    uvec2 size = uvec2(p.out_size);
    for (uint q = 0u; q < 4u; q++) {
        uvec2 ip = base + uvec2((q & 1u) * 8u, (q >> 1u) * 8u);
        if (ip.x < size.x && ip.y < size.y)
            imageStore(dst, ivec2(ip), vec4(rcas(ivec2(ip)), 1.0));
    }
}
