// Our layer of the pad polling module: nothing here boosts the camera.
#include "core/pad_poll.h"

float input_camera_boost(void)
{
    return 1.0f;
}
