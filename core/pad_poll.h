// What the runtime program reads of the pad polling module, which runs beside it.
#pragma once

// The camera speed factor of the input layer (1 when nothing boosts it).
float input_camera_boost(void);
