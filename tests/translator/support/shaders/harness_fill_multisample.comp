#version 450
// Writes every sample of a multisample image from a buffer of texels, the samples of each texel
// one after the other, the texels row after row and layer after layer: one invocation per texel.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer Texels { vec4 texels[]; };
layout(set = 0, binding = 1, rgba32f) uniform writeonly image2DMSArray target;
layout(push_constant) uniform Shape { uint samples; };
void main()
{
    ivec3 texel = ivec3(gl_GlobalInvocationID);
    uvec3 size = gl_NumWorkGroups;
    uint first = ((uint(texel.z) * size.y + uint(texel.y)) * size.x + uint(texel.x)) * samples;
    for (uint s = 0; s < samples; s++)
        imageStore(target, texel, int(s), texels[first + s]);
}
