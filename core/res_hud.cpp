// Our layer of the resolution display: there is no display to count frames for.
#include "core/res_hud.h"

void res_hud_frame(void) {}
