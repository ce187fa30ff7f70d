// FidelityFX Super Resolution 1, edge-adaptive spatial upsampling (EASU), after AMD's published
// algorithm: every output pixel is filtered from the 12 source pixels around it with a Lanczos-2
// kernel that is stretched along the local edge and shrunk across it, the more the stronger the
// edge, and clamped to the four nearest pixels so it does not ring.
//
//        b c
//      e f g h       f is the source pixel at or up-left of the output pixel's centre
//      i j k l
//        n o
#version 450

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;

layout(push_constant) uniform Params {
    vec2 crop_size; // the picture within the source, in pixels
    vec2 src_size;  // the whole source image
    vec2 out_size;  // the output rectangle
    vec2 crop_pos;  // the picture's top-left corner in the source
} p;

// A source pixel of the picture, clamped to the picture's edge.
vec3 tap_colour(ivec2 pos)
{
    ivec2 lo = ivec2(p.crop_pos);
    ivec2 hi = lo + ivec2(p.crop_size) - 1;
    return texelFetch(src, clamp(lo + pos, lo, hi), 0).rgb;
}

// The luma FSR steers by: green plus half of red and blue.
float luma(vec3 c)
{
    return c.b * 0.5 + (c.r * 0.5 + c.g);
}

// Adds one of the four centre pixels' share (weight w) to the edge direction and length, from
// the cross of lumas around it: a above, b left, c centre, d right, e below.
void add_direction(inout vec2 dir, inout float len, float w, float a, float b, float c, float d,
                   float e)
{
    float dc = d - c;
    float cb = c - b;
    float len_x = max(abs(dc), abs(cb));
    len_x = len_x > 0.0 ? 1.0 / len_x : 0.0;
    float dir_x = d - b;
    dir.x += dir_x * w;
    len_x = clamp(abs(dir_x) * len_x, 0.0, 1.0);
    len += len_x * len_x * w;

    float ec = e - c;
    float ca = c - a;
    float len_y = max(abs(ec), abs(ca));
    len_y = len_y > 0.0 ? 1.0 / len_y : 0.0;
    float dir_y = e - a;
    dir.y += dir_y * w;
    len_y = clamp(abs(dir_y) * len_y, 0.0, 1.0);
    len += len_y * len_y * w;
}

// One tap of the kernel at offset off from the output pixel's centre.
void add_tap(inout vec3 sum, inout float wsum, vec2 off, vec2 dir, vec2 len2, float lob, float clp,
             vec3 c)
{
    // Rotated into the edge's frame and scaled anisotropically.
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
    float d2 = min(v.x * v.x + v.y * v.y, clp);
    // Lanczos-2 approximated by (25/16 (2/5 x^2 - 1)^2 - (25/16 - 1)) (w x^2 - 1)^2.
    float wb = 2.0 / 5.0 * d2 - 1.0;
    float wa = lob * d2 - 1.0;
    wb *= wb;
    wa *= wa;
    wb = 25.0 / 16.0 * wb - (25.0 / 16.0 - 1.0);
    float w = wb * wa;
    sum += c * w;
    wsum += w;
}

vec3 easu(uvec2 ip)
{
    // The output pixel's centre in source pixels, relative to the picture.
    vec2 scale = p.crop_size / p.out_size;
    vec2 pp = (vec2(ip) + 0.5) * scale - 0.5;
    vec2 fp = floor(pp);
    pp -= fp;
    ivec2 f0 = ivec2(fp);

    vec3 b = tap_colour(f0 + ivec2(0, -1));
    vec3 c = tap_colour(f0 + ivec2(1, -1));
    vec3 e = tap_colour(f0 + ivec2(-1, 0));
    vec3 f = tap_colour(f0 + ivec2(0, 0));
    vec3 g = tap_colour(f0 + ivec2(1, 0));
    vec3 h = tap_colour(f0 + ivec2(2, 0));
    vec3 i = tap_colour(f0 + ivec2(-1, 1));
    vec3 j = tap_colour(f0 + ivec2(0, 1));
    vec3 k = tap_colour(f0 + ivec2(1, 1));
    vec3 l = tap_colour(f0 + ivec2(2, 1));
    vec3 n = tap_colour(f0 + ivec2(0, 2));
    vec3 o = tap_colour(f0 + ivec2(1, 2));

    float bl = luma(b), cl = luma(c), el = luma(e), fl = luma(f), gl = luma(g), hl = luma(h);
    float il = luma(i), jl = luma(j), kl = luma(k), ll = luma(l), nl = luma(n), ol = luma(o);

    // The edge direction and its strength, bilinearly from the four centre pixels.
    vec2 dir = vec2(0.0);
    float len = 0.0;
    add_direction(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bl, el, fl, gl, jl);
    add_direction(dir, len, pp.x * (1.0 - pp.y), cl, fl, gl, hl, kl);
    add_direction(dir, len, (1.0 - pp.x) * pp.y, fl, il, jl, kl, nl);
    add_direction(dir, len, pp.x * pp.y, gl, jl, kl, ll, ol);

    float dir_r = dir.x * dir.x + dir.y * dir.y;
    if (dir_r < 1.0 / 32768.0)
        dir = vec2(1.0, 0.0);
    else
        dir *= inversesqrt(dir_r);
    len = len * 0.5;
    len *= len;
    // Diagonal edges stretch further (up to the square root of 2).
    float stretch = (dir.x * dir.x + dir.y * dir.y) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    // The negative lobe grows weaker on strong edges; the kernel is clipped at its end.
    float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clp = 1.0 / lob;

    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    add_tap(sum, wsum, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    add_tap(sum, wsum, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    add_tap(sum, wsum, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    add_tap(sum, wsum, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    add_tap(sum, wsum, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    add_tap(sum, wsum, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    add_tap(sum, wsum, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    add_tap(sum, wsum, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    add_tap(sum, wsum, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    add_tap(sum, wsum, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    add_tap(sum, wsum, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
    add_tap(sum, wsum, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

    // No ringing: the result stays within the four nearest pixels.
    vec3 lo = min(min(f, g), min(j, k));
    vec3 hi = max(max(f, g), max(j, k));
    return clamp(sum / wsum, lo, hi);
}

void main()
{
    // 64 threads cover 16 x 16 output pixels, each an 8 x 8 quarter's pixel in all four quarters.
    uint t = gl_LocalInvocationID.x;
    uvec2 base = gl_WorkGroupID.xy * 16u + uvec2(t % 8u, t / 8u);
    uvec2 size = uvec2(p.out_size);
    for (uint q = 0u; q < 4u; q++) {
        uvec2 ip = base + uvec2((q & 1u) * 8u, (q >> 1u) * 8u);
        if (ip.x < size.x && ip.y < size.y)
            imageStore(dst, ivec2(ip), vec4(easu(ip), 1.0));
    }
}
