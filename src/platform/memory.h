// Local heap: blocks handed out by layer functions (FormatMessageW, CryptProtectData ...) and
// freed by the caller with LocalFree.
#pragma once

#include "platform/types.h"

typedef HANDLE HLOCAL;

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);  // null on success, as on Windows

// The global heap is the same heap here (as it is on Windows since it has one heap for both):
// blocks some calls hand out (WinInet's option strings) are freed with GlobalFree. Only fixed
// blocks exist: the pointer is the handle.
typedef HANDLE HGLOBAL;
#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalFree(HGLOBAL hMem);  // null on success

// Overwrites a block with zeros in a way the compiler may not drop (secrets before release).
PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt);

// The process heap: one heap, the C run-time's; blocks from HeapAlloc are freed with HeapFree.
#define HEAP_ZERO_MEMORY 0x00000008u

HANDLE GetProcessHeap();
// Flags: 0 or HEAP_ZERO_MEMORY; a handle other than GetProcessHeap's fails.
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

// The size of a block of the C run-time's heap (malloc, calloc, realloc, and operator new, which
// allocates there); at least the size asked for. (size_t)-1 for a null pointer.
size_t _msize(void* memblock);
