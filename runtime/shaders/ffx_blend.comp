// The interpolation of our FidelityFX stand-in: the even blend of the previous picture and the
// current one (the current one alone after a reset); the current one is kept for the next frame.
#version 450

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform Blend {
    ivec2 origin; // of the interpolation rectangle
    uvec2 size;
    uint reset;
} cb;
layout(binding = 1, rgba8) uniform image2D rw_previous;
layout(binding = 2, rgba8) uniform readonly image2D r_current;
layout(binding = 3, rgba8) uniform writeonly image2D rw_output;

void main()
{
    uvec2 q = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(q, cb.size)))
        return;
    ivec2 p = cb.origin + ivec2(q);
    vec4 cur = imageLoad(r_current, p);
    vec4 prev = cb.reset != 0u ? cur : imageLoad(rw_previous, p);
    imageStore(rw_output, p, mix(prev, cur, 0.5));
    imageStore(rw_previous, p, cur);
}
