// The dialer's RPC listener: the interface DialerListenerRPC on "ncalrpc" endpoint
// "SNVemtoDialerRpcEndPoint", through which the DNS relay proxy service reports the addresses
// of the excluded names. Only callers running as root (the service's account) are admitted;
// any other gets RPC_S_ACCESS_DENIED and changes nothing.
#pragma once

#include "platform/rpc.h"
#include "platform/windows.h"

// Registers the interface with the dialer window as the store's window; true when listening
// (also when it was already).
bool StartRpcListener(HWND hWnd);
// Unregisters the interface (waiting for calls in progress when asked) and empties the store.
void StopRpcListener(bool waitForCalls);
// The dialer's cleanup begins: calls are refused from now on. The process's other interfaces
// keep listening.
void ShutdownListener();
// The listener's interface is registered.
bool IsRpcListenerListening();

// The server routines of procedures 0 and 1.
LONG SetExcludedIpv4AddressesW(WCHAR* domainName, WCHAR* addresses);
LONG SetExcludedIpv4AddressesA(char* domainName, char* addresses);

extern RPC_IF_HANDLE DialerListenerRPC_v1_0_s_ifspec;
