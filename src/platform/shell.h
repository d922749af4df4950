// Shell special folders, under the profile of the calling thread's account (platform/environment.h).
#pragma once

#include "platform/types.h"

#define CSIDL_APPDATA 0x001A
#define CSIDL_FLAG_CREATE 0x8000

// pszPath receives at most MAX_PATH characters.
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
