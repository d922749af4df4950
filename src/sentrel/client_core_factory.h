// The process-wide client core that the Sentrel core drives, and the parts of its parameter
// record that the core derives from the configuration.
#pragma once

#include <list>

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "client/client_params.h"
#include "client/zeph_client_core.h"
#include "net/uri.h"

// A new reference to the process-wide client core, created from the parameters on the first
// call (later calls ignore them): the core becomes the process-wide host event handler (the
// one before it takes over again when the core goes), the tie pools ask it, and with
// ignoreSSLErrors it accepts any server certificate the chain check builds. Throws when the
// client core cannot be created.
UAutoRefPtr<vemto::clientAPI::ZephClientCore> AcquireClientCore(const vemto::clientAPI::client_params_t& params);
// Drops the process-wide reference (at process exit). The client core goes once its last holder
// lets go; must not be called on the client core's own threads.
void ReleaseClientCore();

// The Network Access resource properties asked of the gateway, in the order it expects them.
std::list<CString> GetNAResourcePropertyNames();
// An IPv6 host in one pair of square brackets, for a URL; any other host unchanged.
CString FormatUrlHost(const CString& host);
// The gateway's URL rebuilt from its parts, for the log.
CString FormatServerUrl(const vemto::Uri& server);
