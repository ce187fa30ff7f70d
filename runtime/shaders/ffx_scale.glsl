// The upscale of our FidelityFX stand-in (included by ffx_scale.comp and ffx_scale16.comp): the
// render area of the colour input scaled to the output with a bilinear filter.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform Scale {
    vec2 src_size;    // the colour input's size
    vec2 render_size; // its area that holds the scene
    vec2 out_size;
} cb;
layout(binding = 1) uniform texture2D r_input_color;
layout(binding = 2) uniform sampler s_linear_clamp;
layout(binding = 3, rgba16f) uniform writeonly image2D rw_upscaled_output;

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, ivec2(cb.out_size))))
        return;
    // Taps stay within the render area: what lies beside it is not part of this frame's scene.
    vec2 texel = (vec2(p) + 0.5) / cb.out_size * cb.render_size;
    vec2 uv = clamp(texel, vec2(0.5), cb.render_size - 0.5) / cb.src_size;
    vec4 c = textureLod(sampler2D(r_input_color, s_linear_clamp), uv, 0.0);
    imageStore(rw_upscaled_output, p, c);
}
