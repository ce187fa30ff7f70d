// What the runtime program calls of the resolution display, which runs beside it.
#pragma once

// Counts a frame for the resolution display.
void res_hud_frame(void);
