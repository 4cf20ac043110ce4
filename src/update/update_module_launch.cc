#include "update/update_module.h"

// The game launch arrives with the shell, which owns the game runner and
// closing the window.
void CUpdateModule::StartGame(const char16_t*, const char16_t*) {}
