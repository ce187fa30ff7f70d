// The system service overrides: what other units ask of them.
#pragma once

// 1 when the run reports handheld operation to the game, 0 when docked (ZYQ_OPERATION_MODE);
// decided on the first call, then constant. Fatal for any other setting.
int ov_handheld(void);
