// The upscaled picture made opaque: the upscaler leaves its own values in alpha, and the game's
// interface pass blends over the picture as though it were opaque.
#version 450

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 2, rgba16f) uniform image2D picture;

layout(push_constant) uniform Push {
    int width; // output size
    int height;
} pc;

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= pc.width || p.y >= pc.height)
        return;
    imageStore(picture, p, vec4(imageLoad(picture, p).rgb, 1.0));
}
