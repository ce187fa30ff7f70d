// The SDL window's events for the settings overlay: F1, and Escape while the menu is closed,
// open and close the menu; F10 cycles the performance overlay; while the menu is open it gets
// the keys it uses as Dear ImGui keys, the mouse position in pixels, the mouse buttons and the
// wheel. Focus changes always go through. Keys while the menu is closed are the game's alone.
//
// The window thread calls menu_sdl_event for every event, after the game's input handling.
#pragma once

#include <SDL3/SDL_events.h>

void menu_sdl_event(const SDL_Event *e);
