// The listener's server routines over arbitrary names and address lists, as a caller can send
// them (wide or narrow): after every call the store must be consistent: each address held is
// used by some name, and its count is the number of references the names hold to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialer/excluded_domain_names.h"
#include "dialer/route_request_window_test_util.h"
#include "dialer/rpc_listener.h"
#include "platform/utf.h"
#include "platform/winsock.h"

namespace {

void CheckConsistent() {
  const ExcludedDomainsSnapshot s = SnapshotExcludedDomainNames();
  std::map<DWORD, int> references;
  for (const auto& name : s.names) {
    if (name.name.GetLength() > kExcludedDomainNameMax) abort();
    const std::string list = vemto_platform::Utf16ToUtf8(name.addresses);
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(' ', start);
      if (end == std::string::npos) end = list.size();
      references[inet_addr(list.substr(start, end - start).c_str())]++;
      start = end + 1;
    }
  }
  for (const auto& a : s.addresses)
    if (a.refCount <= 0 || references[a.address] != a.refCount) abort();
  if (references.size() != s.addresses.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<dialer_test::RouteRequestWindow> window = [] {
    auto w = std::make_unique<dialer_test::RouteRequestWindow>();
    InitExcludedDomainNames(w->m_hWnd);
    return w;
  }();
  if (size < 1) return 0;
  const bool wide = (data[0] & 1) != 0;
  window->addAnswer = (data[0] & 2) != 0 ? 0 : 1;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.find('\0');
  std::string name = rest.substr(0, cut);
  std::string list = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
  list = list.substr(0, list.find('\0'));
  if (wide) {
    std::u16string n = vemto_platform::Utf8ToUtf16(name.data(), name.size());
    std::u16string a = vemto_platform::Utf8ToUtf16(list.data(), list.size());
    SetExcludedIpv4AddressesW(&n[0], &a[0]);
  } else {
    SetExcludedIpv4AddressesA(&name[0], &list[0]);
  }
  window->Take();
  CheckConsistent();
  return 0;
}
