#version 450
// Checks the graphics path of the harness: the colour comes from a uniform buffer, and each
// fragment also leaves its position in a storage buffer.
layout(set = 0, binding = 0) uniform Colour { vec4 colour; };
layout(set = 1, binding = 0, std430) buffer Seen { uint seen; };
layout(location = 0) out vec4 target;
void main()
{
    target = colour;
    atomicAdd(seen, 1u);
}
