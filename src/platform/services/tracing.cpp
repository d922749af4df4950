// Event tracing providers and the event log's channel configuration (platform/evntprov.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/evntprov.h"
#include "platform/handle_table.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/scoped_fd.h"
#include "platform/sync.h"
#include "platform/kernel/syserror.h"
#include "platform/utf.h"
#include "platform/winevt.h"

namespace {

// The root of the event log's configuration; channels live under "Channels" and providers under
// "Publishers".
const char16_t kWinevtKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT";
// ORed into every open here, so the 64-bit view is always the one read.
const REGSAM kView = KEY_WOW64_64KEY;  // the event log's own view

// Braced uppercase hex, 38 characters plus the terminator in 40; for example, Data1 0xAB gives
// "{000000AB-...". The text names the provider's Publishers key and appears in each log line.
std::u16string GuidText(const GUID& g) {
  char text[40];
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return vemto_platform::Utf8ToUtf16(text);
}

std::u16string ChannelKey(const std::u16string& path) { return std::u16string(kWinevtKey) + u"\\Channels\\" + path; }

// Succeeds only for a REG_DWORD of exactly four bytes; a missing key or value, or a value of
// another type or size, returns false.
bool ReadDword(HKEY root, const std::u16string& path, const char16_t* name, DWORD* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof *value;
  const bool ok = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
                  type == REG_DWORD && size == sizeof *value;
  RegCloseKey(key);
  return ok;
}

// An empty path is never a channel; otherwise the channel exists when its key can be opened.
bool ChannelExists(const std::u16string& path) {
  HKEY key = nullptr;
  if (path.empty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, ChannelKey(path).c_str(), 0, KEY_QUERY_VALUE | kView, &key) !=
                          ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Only an Enabled value of exactly 1 counts; a missing value or any other number means disabled.
bool ChannelEnabled(const std::u16string& path) {
  DWORD enabled = 0;
  return !path.empty() && ReadDword(HKEY_LOCAL_MACHINE, ChannelKey(path), u"Enabled", &enabled) && enabled == 1;
}

// `id` is matched against an event descriptor's Channel field, and `keyword` is the bit the
// reference's index gives it.
struct ChannelRef {
  std::u16string path;
  DWORD id;
  ULONGLONG keyword;
  bool enabled;
};

// The provider's channel references in their order, with their current enabled state.
std::vector<ChannelRef> ReadChannels(const std::u16string& guid) {
  std::vector<ChannelRef> refs;
  const std::u16string base = std::u16string(kWinevtKey) + u"\\Publishers\\" + guid + u"\\ChannelReferences";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS) return refs;
  // Indexes are read from 0 and the loop stops at the first missing one, so a gap hides every
  // later reference; at most 64 are read, one per keyword bit.
  for (DWORD i = 0; i < 64; ++i) {
    const std::u16string index = vemto_platform::Utf8ToUtf16(std::to_string(i).c_str());
    HKEY ref = nullptr;
    if (RegOpenKeyExW(key, index.c_str(), 0, KEY_QUERY_VALUE | kView, &ref) != ERROR_SUCCESS) break;
    WCHAR path[256] = {};
    // One unit less than the buffer, so the path ends even when the stored string has no
    // terminator.
    DWORD type = 0, size = sizeof path - sizeof(WCHAR), id = 0, idSize = sizeof id;
    const bool named = RegQueryValueExW(ref, u"", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) ==
                           ERROR_SUCCESS &&
                       type == REG_SZ;
    const bool numbered =
        RegQueryValueExW(ref, u"Id", nullptr, &type, reinterpret_cast<BYTE*>(&id), &idSize) == ERROR_SUCCESS &&
        type == REG_DWORD;
    RegCloseKey(ref);
    // Index i maps to bit 63-i: index 0 gives 0x8000000000000000 and index 2 gives
    // 0x2000000000000000. A reference without a name or an Id is skipped, but it keeps its bit
    // position.
    if (named && numbered) refs.push_back(ChannelRef{path, id, 1ull << (63 - i), ChannelEnabled(path)});
  }
  RegCloseKey(key);
  return refs;
}

// One provider's registration: what EventRegister was given, plus its last-read channels and the
// mask of enabled keywords.
struct Registration {
  GUID provider;
  std::u16string guid;
  PENABLECALLBACK callback;
  PVOID context;
  std::mutex callMu;  // one update at a time, so the provider's callbacks never cross
  std::mutex mu;      // channels and keywords
  std::vector<ChannelRef> channels;
  ULONGLONG keywords = 0;

  // Reads the configuration and tells the provider when its enabled keywords changed.
  void Update() {
    // Held through the read and the callback, so an Update from EventRegister and one from the
    // watcher cannot interleave their notifications.
    std::lock_guard<std::mutex> call(callMu);
    std::vector<ChannelRef> fresh = ReadChannels(guid);
    ULONGLONG now = 0;
    for (const auto& c : fresh)
      if (c.enabled) now |= c.keyword;
    ULONGLONG before;
    {
      // Only the swap is under `mu`, so writers never wait on registry reads or callbacks.
      std::lock_guard<std::mutex> lock(mu);
      channels = std::move(fresh);
      before = keywords;
      keywords = now;
    }
    // The provider is told only when the mask changes, and a null callback is allowed.
    if (now == before || !callback) return;
    // The enabled mask is passed as the match-any keyword; a mask of zero disables the provider.
    if (now)
      callback(&provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 0, now, 0, nullptr, context);
    else
      callback(&provider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr, context);
  }
};

// The registrations, and the thread that follows configuration changes while there are any.
// Lives as long as the process; only the thread is stopped at exit.
class Providers {
 public:
  ULONG Add(std::shared_ptr<Registration> r, REGHANDLE* handle) {
    // Update runs before the handle is stored, so the callback can fire during EventRegister,
    // before the caller has its handle.
    r->Update();
    std::lock_guard<std::mutex> lock(mu_);
    *handle = static_cast<REGHANDLE>(vemto_platform::NewHandleValue());
    registrations_[*handle] = std::move(r);
    // The first registration, or the first one after the watcher was stopped, starts the thread.
    if (!watcher_.joinable()) StartWatcher();
    return ERROR_SUCCESS;
  }

  bool Remove(REGHANDLE handle) {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An unknown handle returns false. A last removal stops the watcher after `mu_` is released,
      // since the watcher takes `mu_` itself.
      if (!registrations_.erase(handle)) return false;
      last = registrations_.empty();
    }
    if (last) StopWatcher();
    return true;
  }

  // Returns shared ownership, so a writer keeps its registration even if it is unregistered
  // meanwhile.
  std::shared_ptr<Registration> Find(REGHANDLE handle) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = registrations_.find(handle);
    return it == registrations_.end() ? nullptr : it->second;
  }

  void StopWatcher() {
    std::thread watcher;
    HANDLE stop = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taken under the lock and then cleared, so only one caller ever signals and joins a given
      // thread.
      watcher = std::move(watcher_);
      stop = stop_;
      stop_ = nullptr;
    }
    if (!watcher.joinable()) return;
    SetEvent(stop);  // the thread closes it when it ends
    // A thread cannot join itself, so when the watcher's own callback unregisters the last
    // provider, the thread is detached and ends once its loop sees `stop`.
    if (watcher.get_id() == std::this_thread::get_id())
      watcher.detach();  // unregistered from inside a callback
    else
      watcher.join();
  }

 private:
  // Under mu_.
  void StartWatcher() {
    // Manual reset: once set, `stop` stays signalled for every check that follows.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return;  // without the thread, changes count from the next registration
    try {
      // `stop` is captured by value, so the thread keeps its handle after `stop_` is cleared.
      watcher_ = std::thread([this, stop = stop_] { Watch(stop); });
    } catch (const std::system_error&) {
      CloseHandle(stop_);
      stop_ = nullptr;
    }
  }

  // Runs Update for every registration each time the configuration key tree changes, until `stop`
  // is set.
  void Watch(HANDLE stop) {
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HKEY key = nullptr;
    // Without the key, `armed` is false on every pass, so after the first pass the thread only
    // waits for `stop`.
    if (changed && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWinevtKey, 0, KEY_NOTIFY | kView, &key) != ERROR_SUCCESS)
      key = nullptr;
    for (bool first = true;; first = false) {
      // Re-armed on every pass, since a registered notification signals the event once; it watches
      // the whole subtree for name and value changes.
      const bool armed =
          key && RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed,
                                         TRUE) == ERROR_SUCCESS;
      // The first pass looks once more: a change made before the watch was armed is not reported.
      if (!first) {
        HANDLE waits[2] = {stop, changed};
        // Anything other than `changed` being signalled, whether `stop` or a failed wait, ends the
        // loop.
        if (WaitForMultipleObjects(armed ? 2 : 1, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
      } else if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
        break;
      }
      std::vector<std::shared_ptr<Registration>> all;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Copied under `mu_` and updated outside it, so a callback that registers or unregisters
        // cannot deadlock on `mu_`.
        for (auto& r : registrations_) all.push_back(r.second);
      }
      for (auto& r : all) r->Update();
    }
    if (key) RegCloseKey(key);
    if (changed) CloseHandle(changed);
    CloseHandle(stop);
  }

  std::mutex mu_;
  std::map<REGHANDLE, std::shared_ptr<Registration>> registrations_;
  std::thread watcher_;
  HANDLE stop_ = nullptr;
};

Providers& TheProviders() {
  // Never deleted, so registration calls made during static destruction still find a live object.
  static Providers* providers = new Providers;
  // At exit the thread stops before the objects built before the first registration go.
  static struct StopAtExit {
    ~StopAtExit() { providers->StopWatcher(); }
  } stopAtExit;
  return *providers;
}

// The channel's log file: its path with every character a file name cannot hold made "_".
std::string ChannelFile(const std::u16string& path) {
  std::string name;
  // Works byte by byte, so each byte of a non-ASCII character becomes "_"; for example,
  // "App/Operational" gives "App_Operational".
  for (char c : vemto_platform::Utf16ToUtf8(path.c_str())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '.' || c == '_';
    name.push_back(ok ? c : '_');
  }
  // An empty or dot-leading name gets a "_" prefix, so ".." becomes "_.." and never names a
  // directory or a hidden file.
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return vemto_platform::RootPath("var/log/vemto/events/" + name + ".log");
}

// Appends one data field. Data counts as text only when it has an even byte count, ends in a zero
// unit and holds no other zero unit: u"ab" (6 bytes) gives data="ab", while bytes 01 02 03 give
// data=0x010203.
void AppendField(std::string* line, const BYTE* data, ULONG size) {
  static const char kHex[] = "0123456789abcdef";
  const auto* units = reinterpret_cast<const char16_t*>(data);
  const size_t count = size / 2;
  bool isText = size % 2 == 0 && count > 0 && units[count - 1] == 0;
  for (size_t i = 0; isText && i + 1 < count; ++i) isText = units[i] != 0;
  if (!isText) {
    *line += " data=0x";
    for (ULONG i = 0; i < size; ++i) {
      line->push_back(kHex[data[i] >> 4]);
      line->push_back(kHex[data[i] & 15]);
    }
    return;
  }
  std::u16string text(units, count - 1);
  *line += " data=\"";
  // Quotes and backslashes get a backslash; newline, carriage return and tab are written as
  // escapes; other control bytes become \xNN; bytes of 0x80 and above pass through, so UTF-8 stays
  // whole. For example, a"b becomes a\"b.
  for (char c : vemto_platform::Utf16ToUtf8(text.c_str(), text.size())) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line->push_back('\\');
      line->push_back(c);
    } else if (c == '\n') {
      *line += "\\n";
    } else if (c == '\r') {
      *line += "\\r";
    } else if (c == '\t') {
      *line += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      *line += "\\x";
      line->push_back(kHex[u >> 4]);
      line->push_back(kHex[u & 15]);
    } else {
      line->push_back(c);
    }
  }
  line->push_back('"');
}

ULONG AppendLine(const std::string& file, const std::string& line) {
  if (!vemto_platform::EnsurePrivateDir(vemto_platform::RootPath("var/log/vemto/events"), 0700))
    return vemto_platform::Win32ErrorFromErrno(errno ? errno : EACCES);
  // O_APPEND puts each write at the end of the file; O_NOFOLLOW refuses a symlink as the file
  // itself; new files are made owner-only.
  vemto_platform::ScopedFd fd(open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return vemto_platform::Win32ErrorFromErrno(errno);
  size_t done = 0;
  // Loops over short writes; a write of zero bytes ends with ERROR_WRITE_FAULT instead of looping
  // forever.
  while (done < line.size()) {
    ssize_t n = vemto_platform::RetryOnEintr([&] { return write(fd.get(), line.data() + done, line.size() - done); });
    if (n <= 0) return n < 0 ? vemto_platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Channel configuration handles.
struct ChannelConfig {
  std::u16string path;
};
// An incomplete tag type, giving channel configuration handles their own pointer type in the
// table.
struct ChannelConfigHandle__;
using ChannelConfigTable = vemto_platform::HandleTable<ChannelConfig, ChannelConfigHandle__*>;
ChannelConfigTable& Configs() {
  // Never deleted, like the provider list.
  static auto* table = new ChannelConfigTable;
  return *table;
}

}  // namespace

ULONG EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext, PREGHANDLE RegHandle) {
  // A null callback is allowed; the provider is then never told about keyword changes.
  if (!ProviderId || !RegHandle) return ERROR_INVALID_PARAMETER;
  auto r = std::make_shared<Registration>();
  r->provider = *ProviderId;
  r->guid = GuidText(*ProviderId);
  r->callback = EnableCallback;
  r->context = CallbackContext;
  return TheProviders().Add(std::move(r), RegHandle);
}

ULONG EventUnregister(REGHANDLE RegHandle) {
  // An unknown or already-removed handle gives ERROR_INVALID_HANDLE.
  return TheProviders().Remove(RegHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The activity identifiers are accepted but not used.
ULONG EventWriteTransfer(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID, LPCGUID,
                         ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData) {
  std::shared_ptr<Registration> r = TheProviders().Find(RegHandle);
  if (!r) return ERROR_INVALID_HANDLE;
  if (!EventDescriptor || (UserDataCount && !UserData)) return ERROR_INVALID_PARAMETER;
  std::u16string channel;
  {
    std::lock_guard<std::mutex> lock(r->mu);
    // There is no break, so when several enabled references share the id, the last one wins.
    for (const auto& c : r->channels)
      if (c.enabled && c.id == EventDescriptor->Channel) channel = c.path;
  }
  if (channel.empty()) return ERROR_SUCCESS;  // no channel takes it, as with no session listening

  struct timespec now;
  // The time is UTC with milliseconds: tv_nsec 123456789 prints as ".123".
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char head[256];
  // A head longer than 256 bytes is cut short by snprintf.
  snprintf(head, sizeof head,
           "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ provider=%s pid=%u tid=%u id=%u version=%u channel=%u level=%u "
           "opcode=%u task=%u keyword=0x%016llx",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           now.tv_nsec / 1000000, vemto_platform::Utf16ToUtf8(r->guid.c_str()).c_str(), GetCurrentProcessId(),
           GetCurrentThreadId(), EventDescriptor->Id, EventDescriptor->Version, EventDescriptor->Channel,
           EventDescriptor->Level, EventDescriptor->Opcode, EventDescriptor->Task,
           static_cast<unsigned long long>(EventDescriptor->Keyword));
  std::string line = head;
  for (ULONG i = 0; i < UserDataCount; ++i) {
    // A zero size is skipped before the pointer is checked, so a null pointer is allowed with size
    // zero.
    if (UserData[i].Size == 0) continue;  // adds nothing to the event's data
    if (!UserData[i].Ptr) return ERROR_INVALID_PARAMETER;
    // The descriptor holds the address as a 64-bit integer, which is turned back into a pointer
    // here.
    AppendField(&line, reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(UserData[i].Ptr)), UserData[i].Size);
  }
  line.push_back('\n');
  // The whole line goes out through one append, written as one buffer.
  return AppendLine(ChannelFile(channel), line);
}

EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE Session, LPCWSTR ChannelPath, DWORD Flags) {
  // Only the local session (null) and zero flags are accepted.
  if (Session || Flags || !ChannelPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Existence is checked only here; whether the channel is enabled is read at each property query.
  if (!ChannelExists(ChannelPath)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  auto config = std::make_shared<ChannelConfig>();
  config->path = ChannelPath;
  return reinterpret_cast<EVT_HANDLE>(Configs().Add(std::move(config)));
}

BOOL EvtGetChannelConfigProperty(EVT_HANDLE ChannelConfig, EVT_CHANNEL_CONFIG_PROPERTY_ID PropertyId, DWORD Flags,
                                 DWORD PropertyValueBufferSize, PEVT_VARIANT PropertyValueBuffer,
                                 PDWORD PropertyValueBufferUsed) {
  // `::` names the type, because the parameter called ChannelConfig hides it inside this function.
  std::shared_ptr<::ChannelConfig> config = Configs().Find(reinterpret_cast<ChannelConfigHandle__*>(ChannelConfig));
  if (!config) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (Flags || !PropertyValueBufferUsed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (PropertyId != EvtChannelConfigEnabled) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *PropertyValueBufferUsed = sizeof(EVT_VARIANT);
  if (!PropertyValueBuffer || PropertyValueBufferSize < sizeof(EVT_VARIANT)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *PropertyValueBuffer = EVT_VARIANT{};
  PropertyValueBuffer->BooleanVal = ChannelEnabled(config->path) ? TRUE : FALSE;
  PropertyValueBuffer->Count = 0;
  PropertyValueBuffer->Type = EvtVarTypeBoolean;
  return TRUE;
}

BOOL EvtClose(EVT_HANDLE Object) {
  // Only channel configuration handles are known here; any other value gives ERROR_INVALID_HANDLE.
  if (!Configs().Remove(reinterpret_cast<ChannelConfigHandle__*>(Object))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
