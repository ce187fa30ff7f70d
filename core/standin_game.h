// The stand-in game's own code (core/standin_game.cpp): its nnMain, which draws the scene of
// core/standin_scene.h every frame until the run is over, and the console functions it imports
// for that, which the module "main" of the stand-in (core/game_standin.cpp) lists.
#pragma once

#include "runtime/cpu.h"

static const char STANDIN_NV_INITIALIZE_GRAPHICS[] = "_ZN2nv18InitializeGraphicsEPvm";
static const char STANDIN_VI_INITIALIZE[] = "_ZN2nn2vi10InitializeEv";
static const char STANDIN_VI_OPEN_DISPLAY[] = "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE";
static const char STANDIN_VI_CREATE_LAYER[] = "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE";
static const char STANDIN_VI_NATIVE_WINDOW[] = "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE";
static const char STANDIN_BOOTSTRAP_LOADER[] = "nvnBootstrapLoader";

void standin_game_main(Cpu *cpu);
