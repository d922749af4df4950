// Common controls. Without a display there is nothing to register: dialogs that would use
// these controls are never created (winuser.h).
#pragma once

void InitCommonControls();
