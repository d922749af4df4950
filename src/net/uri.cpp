/*
 * Turns a URL text into a Uri. ParseURL splits it, the path loses its leading slashes and an IPv6
 * host loses its brackets. The scheme number is looked up in a fixed table that also gives the
 * default port. An unknown scheme and a port above 65535 raise exceptions.
 */
#include "net/uri.h"

#include "base/exception.h"
#include "base/m_type_conversion.h"
#include "base/url.h"

namespace vemto {

namespace {

const InternetService kServices[] = {
    {1, 80, u"http"},
    {2, 443, u"https"},
    {3, 21, u"ftp"},
    {4, 0, u"file"},
};

}  // namespace

const InternetService& GetInternetServiceById(int id) {
  for (const auto& s : kServices)
    if (s.id == id) return s;
  // An id outside 1 to 4 raises an exception carrying the id, for example -1 for an unknown
  // scheme.
  CString message = formatMessage(u"Unknown id: '%1'", id).str();
  U_THROW(u"vemto::GetInternetServiceById()", u"EXCEPTION - %s", static_cast<LPCWSTR>(message));
}

Uri CreateUri(LPCWSTR url) {
  int scheme = 0, port = 0;
  CString host, path;
  if (!ParseURL(url ? url : u"", scheme, host, path, port, true))
    U_THROW(u"vemto::CreateUri()", u"EXCEPTION - %s, %s", u"ParseURL failed", url ? url : u"");
  Uri uri;
  uri.path = TrimLeadingChar(path, u'/', -1);
  // A port parsed as -1 becomes 4294967295 as UINT, so it fails the 16-bit conversion as well.
  uri.port = UINT32ToUINT16(static_cast<UINT>(port));
  uri.host = TrimQuotes(host, u'[', u']');
  const InternetService& service = GetInternetServiceById(scheme);
  uri.service = service.id;
  // Port 0, whether given or absent, takes the default; for file that default is itself 0.
  if (uri.port == 0) uri.port = static_cast<USHORT>(service.defaultPort);
  return uri;
}

}  // namespace vemto
