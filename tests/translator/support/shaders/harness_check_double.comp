#version 450
// Checks the compute path of the harness: every word of the buffer is doubled by its own lane.
layout(local_size_x = 4) in;
layout(set = 0, binding = 1, std430) buffer Words { uint words[]; };
void main()
{
    words[gl_GlobalInvocationID.x] *= 2u;
}
