// Gateway URLs split into service, host, path and port, and the table of known services.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

namespace vemto {

struct Uri {
  int service = 2;  // 1 http, 2 https, 3 ftp, 4 file
  CString host;     // without brackets
  CString path;     // without the leading '/'
  USHORT port = 0;
};

struct InternetService {
  int id;
  int defaultPort;
  LPCWSTR scheme;
};

// The row of the service table; raises "Unknown id: '<id>'" for an id outside it.
const InternetService& GetInternetServiceById(int id);

// Splits a URL; an IPv6 host loses its brackets, every leading '/' of the path goes, and a
// missing port is the service's default. Raises "ParseURL failed" for a text without "://",
// "Unknown id" for a scheme outside the table and "input value is greater then UINT16_MAX"
// for a port that does not fit.
Uri CreateUri(LPCWSTR url);

}  // namespace vemto
