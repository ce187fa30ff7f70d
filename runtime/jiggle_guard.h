// The physics guard of the game build "ZYQ 3.0.1": puts a particle system that ran away back on
// its pose before the game's particle integrator runs on it.
#pragma once

// Installs the guard on the integrator when ZYQ_JIGGLE_GUARD allows it and the integrator's code
// is that build's; called once when the game's modules are in memory.
void jiggle_guard_init(void);
