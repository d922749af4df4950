// Name resolution with wide texts.
#pragma once

#include "platform/windows.h"

// Converts host and port (null: none) to UTF-8 and calls getaddrinfo with the caller's hints.
// 0 with the list in *result (freed by the caller with freeaddrinfo), the resolver's error
// code, or -1 when a text cannot be converted (logged, never raised).
int getaddrinfoT(LPCWSTR host, LPCWSTR port, const ADDRINFOA* hints, PADDRINFOA* result);
