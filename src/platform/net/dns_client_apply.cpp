// The DNS client's parameter-change control (platform/dns_client.h): the TCP/IP values applied
// through systemd-resolved over the system bus, or written into the resolver file with the
// original saved and put back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/dbus.h"
#include "platform/dns_client.h"
#include "platform/errors.h"
#include "platform/kernel/syserror.h"
#include "platform/net/dns_client_internal.h"
#include "platform/net/interface_metrics.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"

namespace vemto_platform {
namespace dnsclient {

namespace {

// -1 means no override. Otherwise 1 or 0 fixes ManagesHost's answer; it is set through
// SetDnsClientHostForTest.
std::atomic<int> g_hostForTest{-1};
// Serializes ApplyDnsClientSettings. Saving and restoring the resolver file, and updating
// ChangedLinks, must not interleave between threads.
std::mutex g_applyLock;

// Used both as the call destination and to ask whether resolved currently owns this name on the
// system bus.
const char kResolve1[] = "org.freedesktop.resolve1";

// All of these paths are built with RootPath, so a test with its own root never touches the host's
// files.
std::string ResolverFile() { return RootPath("etc/resolv.conf"); }
std::string StateDir() { return RootPath("var/lib/vemto/dnsclient"); }
std::string SavedFile() { return StateDir() + "/resolv.conf.saved"; }
// The presence of this file is the marker that an original is kept; see HaveSaved.
std::string SavedState() { return StateDir() + "/resolv.conf.state"; }

// Clears *out and then appends until end of file. On a read error it returns false and *out keeps
// whatever was read so far. With noFollow, a symbolic link as the last path component makes open
// fail.
bool ReadAll(const std::string& path, std::string* out, bool noFollow) {
  ScopedFd fd(RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)); }));
  if (!fd) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return read(fd.get(), buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Loops over short writes. A return of 0 is treated as failure so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = RetryOnEintr([&] { return write(fd, bytes.data() + done, bytes.size() - done); });
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Logs the refusal and returns ERROR_CANT_RESOLVE_FILENAME.
DWORD Refuse(const char* why) {
  syslog(LOG_WARNING, "DNS client: %s refused: it is a symbolic link or not a plain file", why);
  return ERROR_CANT_RESOLVE_FILENAME;
}

// Puts `bytes` at `path` with the mode and owner: a new file renamed over it, or, where the path is
// a mount point (a rename onto it is refused), written in place.
DWORD ReplaceFile(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid, gid_t gid) {
  // The temporary file sits next to the target, so the rename stays on one filesystem. The pid
  // suffix keeps concurrent processes apart. O_TRUNC clears any leftover from an earlier attempt
  // by the same pid.
  const std::string tmp = path + ".vemto-" + std::to_string(getpid());
  {
    ScopedFd fd(RetryOnEintr(
        [&] { return open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777); }));
    if (!fd) return Win32ErrorFromErrno(errno);
    // An fchown failure is fatal only when running as root; other users cannot give files away, so
    // the file keeps their ownership. fsync runs before the rename so the new bytes are on disk
    // before they replace the old ones.
    const bool ok = WriteAll(fd.get(), bytes) && fchmod(fd.get(), mode & 07777) == 0 &&
                    (fchown(fd.get(), uid, gid) == 0 || geteuid() != 0) && fsync(fd.get()) == 0;
    if (!ok) {
      const int err = errno;
      unlink(tmp.c_str());
      return Win32ErrorFromErrno(err);
    }
  }
  // The rename replaces the target in one step; readers see either the old file or the new one.
  if (rename(tmp.c_str(), path.c_str()) == 0) return ERROR_SUCCESS;
  const int err = errno;
  unlink(tmp.c_str());
  // Only EBUSY, which a mount point gives, leads to the in-place fallback. Any other rename error
  // is returned as is.
  if (err != EBUSY) return Win32ErrorFromErrno(err);
  // The in-place write truncates first, so a failure partway through can leave the target short.
  ScopedFd fd(RetryOnEintr([&] { return open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC); }));
  // ELOOP here comes from O_NOFOLLOW: the target is a symbolic link, so it is refused rather than
  // followed.
  if (!fd) return errno == ELOOP ? Refuse("the resolver file") : Win32ErrorFromErrno(errno);
  if (!WriteAll(fd.get(), bytes) || fchmod(fd.get(), mode & 07777) != 0) return Win32ErrorFromErrno(errno);
  if (fchown(fd.get(), uid, gid) != 0 && geteuid() == 0) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// The resolver file as it is: false (with *error) when it may not be touched.
bool LookAtResolverFile(bool* exists, struct stat* st, DWORD* error) {
  // lstat examines a symbolic link itself. ENOENT is not an error: it means the file is absent and
  // may be created.
  if (lstat(ResolverFile().c_str(), st) != 0) {
    if (errno != ENOENT) {
      *error = Win32ErrorFromErrno(errno);
      return false;
    }
    *exists = false;
    return true;
  }
  // Anything other than a regular file, including a symbolic link, is refused and left unchanged.
  if (!S_ISREG(st->st_mode)) {
    *error = Refuse("the resolver file");
    return false;
  }
  *exists = true;
  return true;
}

// Only the state file counts. SaveOriginal writes it last, so a crash after saving the bytes but
// before the state leaves no marker.
bool HaveSaved() {
  struct stat st;
  return lstat(SavedState().c_str(), &st) == 0;
}

// Keeps the resolver file as the host has it, before the first change: its bytes, then the state
// line ("present <mode> <uid> <gid>" or "absent"), which makes the copy count.
DWORD SaveOriginal(bool exists, const struct stat& st) {
  // errno may be 0 when EnsureDir fails, so EACCES stands in to make sure an error is returned.
  if (!EnsureDir(RootPath("var/lib/vemto"), 0755) || !EnsureDir(StateDir(), 0700))
    return Win32ErrorFromErrno(errno ? errno : EACCES);
  // Forces the state directory to 0700 even when it already existed with a wider mode.
  chmod(StateDir().c_str(), 0700);
  std::string bytes;
  // An absent resolver file is saved as empty bytes, together with the "absent" state.
  if (exists && !ReadAll(ResolverFile(), &bytes, true)) return Win32ErrorFromErrno(errno);
  DWORD rc = ReplaceFile(SavedFile(), bytes, 0600, 0, 0);
  if (rc != ERROR_SUCCESS) return rc;
  char state[96];
  // The mode is written in octal and the ids in decimal, for example "present 644 0 0".
  // RestoreOriginal and ApplyToFile parse it back with the same format.
  if (exists)
    snprintf(state, sizeof state, "present %o %u %u\n", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  else
    snprintf(state, sizeof state, "absent\n");
  return ReplaceFile(SavedState(), state, 0600, 0, 0);
}

// The saved files are removed only after the resolver file has been put back. On any failure they
// stay, so a later call can retry.
DWORD RestoreOriginal() {
  std::string state, bytes;
  if (!ReadAll(SavedState(), &state, true) || !ReadAll(SavedFile(), &bytes, true)) return Win32ErrorFromErrno(errno);
  unsigned mode = 0644, uid = 0, gid = 0;
  DWORD rc;
  if (state.compare(0, 6, "absent") == 0) {
    rc = unlink(ResolverFile().c_str()) == 0 || errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  } else {
    // A malformed state line gives ERROR_INVALID_DATA and leaves everything as it was.
    if (sscanf(state.c_str(), "present %o %u %u", &mode, &uid, &gid) != 3) return ERROR_INVALID_DATA;
    rc = ReplaceFile(ResolverFile(), bytes, static_cast<mode_t>(mode), uid, gid);
  }
  if (rc != ERROR_SUCCESS) return rc;
  // The state file goes first. If the process stops between the two unlinks, the leftover bytes
  // file is not counted as a saved original and is overwritten by the next save.
  unlink(SavedState().c_str());
  unlink(SavedFile().c_str());
  return ERROR_SUCCESS;
}

// When the wanted resolution equals the host's own, nothing is written: any kept original is put
// back. Otherwise the original is saved only when no marker exists. Repeated applies therefore
// keep the host's first file, never the text written earlier by this code.
DWORD ApplyToFile(const Resolution& wanted, const Resolution& own) {
  bool exists = false;
  struct stat st {};
  DWORD error = ERROR_SUCCESS;
  if (!LookAtResolverFile(&exists, &st, &error)) return error;
  if (wanted == own) return HaveSaved() ? RestoreOriginal() : ERROR_SUCCESS;
  if (!HaveSaved()) {
    const DWORD rc = SaveOriginal(exists, st);
    if (rc != ERROR_SUCCESS) return rc;
  }
  std::string original;
  // The result is not checked. The original is used only for its "options" lines, and an empty
  // text keeps none of them.
  ReadAll(SavedFile(), &original, true);
  std::string state;
  unsigned mode = 0644, uid = 0, gid = 0;
  // When the state says "absent", sscanf matches nothing and the new file gets mode 0644, owned by
  // uid 0 and gid 0.
  if (ReadAll(SavedState(), &state, true)) sscanf(state.c_str(), "present %o %u %u", &mode, &uid, &gid);
  return ReplaceFile(ResolverFile(), ResolverFileText(wanted, original), static_cast<mode_t>(mode), uid, gid);
}

// ---- systemd-resolved ----

std::set<DWORD>& ChangedLinks() {
  // The set is allocated once and never freed, so it outlives static destruction. It records links
  // whose DNS was set through resolved, so they are reverted once the wanted values match the host
  // again. It is used only under g_applyLock.
  static auto* links = new std::set<DWORD>;
  return *links;
}

dbus::MethodCall ManagerCall(const std::string& member, std::vector<dbus::Value> args) {
  return dbus::MethodCall{kResolve1, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", member,
                          std::move(args)};
}

// Builds resolved's "(iay)" list: each entry is the family plus the raw address bytes, 4 for IPv4
// and 16 for IPv6. Text that is neither kind is dropped.
dbus::Value AddressList(const std::vector<std::string>& servers) {
  std::vector<dbus::Value> items;
  for (const std::string& s : servers) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1)
      items.push_back(dbus::Value::Struct({dbus::Value::Int32(AF_INET), dbus::Value::Bytes({buf, buf + 4})}));
    else if (inet_pton(AF_INET6, s.c_str(), buf) == 1)
      items.push_back(dbus::Value::Struct({dbus::Value::Int32(AF_INET6), dbus::Value::Bytes({buf, buf + 16})}));
  }
  return dbus::Value::Array("(iay)", std::move(items));
}

// Logs the D-Bus error name and message on failure and returns the reply's status.
DWORD Call(const dbus::MethodCall& call) {
  const dbus::Reply r = dbus::SystemBus().Call(call);
  if (r.status != ERROR_SUCCESS)
    syslog(LOG_WARNING, "DNS client: resolved %s failed: %s %s", call.member.c_str(), r.errorName.c_str(),
           r.errorMessage.c_str());
  return r.status;
}

// Compares each wanted link with the host's link of the same index. A down link counts as having
// no servers on both sides, and search lists count only for up links. A link that differs gets
// SetLinkDNS then SetLinkDomains. A link that matches again after a change gets RevertLink.
DWORD ApplyToResolved(const std::vector<LinkSettings>& wanted, const std::vector<std::string>& wantedSearch,
                      const std::vector<LinkSettings>& own, const std::vector<std::string>& ownSearch) {
  for (const LinkSettings& w : wanted) {
    std::vector<std::string> ownServers;
    for (const LinkSettings& o : own)
      if (o.index == w.index) ownServers = o.servers;
    const std::vector<std::string> wantedServers = w.up ? w.servers : std::vector<std::string>();
    if (!w.up) ownServers.clear();
    const bool differs = wantedServers != ownServers || (w.up && wantedSearch != ownSearch);
    const int32_t index = static_cast<int32_t>(w.index);
    if (differs) {
      std::vector<dbus::Value> domains;
      for (const std::string& d : wantedSearch)
        domains.push_back(dbus::Value::Struct({dbus::Value::String(d), dbus::Value::Bool(false)}));
      DWORD rc = Call(ManagerCall("SetLinkDNS", {dbus::Value::Int32(index), AddressList(wantedServers)}));
      if (rc == ERROR_SUCCESS)
        rc = Call(ManagerCall("SetLinkDomains",
                              {dbus::Value::Int32(index), dbus::Value::Array("(sb)", std::move(domains))}));
      // The first failure ends the loop. Later links are left untouched and this link is not
      // recorded as changed.
      if (rc != ERROR_SUCCESS) return rc;
      ChangedLinks().insert(w.index);
    } else if (ChangedLinks().count(w.index)) {
      const DWORD rc = Call(ManagerCall("RevertLink", {dbus::Value::Int32(index)}));
      if (rc != ERROR_SUCCESS) return rc;
      ChangedLinks().erase(w.index);
    }
  }
  // Caches are flushed on every apply, even when no link changed.
  return Call(ManagerCall("FlushCaches", {}));
}

}  // namespace

bool IsNumericAddress(const std::string& text) {
  unsigned char buf[16];
  return !text.empty() && text.size() < 64 && text.find('\0') == std::string::npos &&  // the whole text
         (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1);
}

// Uses the forced answer first. A process with its own root is never the host. Otherwise it
// manages the host only when its network namespace is init's, compared by namespace inode.
bool ManagesHost() {
  const int forced = g_hostForTest.load();
  if (forced >= 0) return forced == 1;
  if (!RootDir().empty()) return false;  // a root of its own is no host
  struct stat init {};
  if (stat("/proc/1/ns/net", &init) != 0) return false;
  return static_cast<ULONG64>(init.st_ino) == CurrentNetworkNamespace();
}

// ReadAll clears its output, so the state file only has to be readable. The text returned is the
// saved bytes. These are preferred because the resolver file may hold text this code wrote.
std::string HostOwnResolverText(bool resolved) {
  std::string text;
  if (ReadAll(SavedState(), &text, true) && ReadAll(SavedFile(), &text, true)) return text;
  if (resolved && ReadAll(RootPath("run/systemd/resolve/resolv.conf"), &text, true)) return text;
  if (ReadAll(ResolverFile(), &text, true)) return text;
  return std::string();
}

}  // namespace dnsclient

// Any resolver file entry counts, including a link, since lstat is used. Failing that, resolved
// owning its bus name counts, but only when the host is managed.
bool DnsClientPresent() {
  struct stat st;
  if (lstat(dnsclient::ResolverFile().c_str(), &st) == 0) return true;
  return dnsclient::ManagesHost() && dbus::SystemBus().HasOwner(dnsclient::kResolve1);
}

// Refreshes the registry from the host first, so that "own" reflects the host as it is now. It
// then compares that with the registry values.
DWORD ApplyDnsClientSettings() {
  using namespace dnsclient;
  std::lock_guard<std::mutex> guard(g_applyLock);
  RefreshDnsClientSettings();
  std::vector<LinkSettings> wanted, own;
  std::vector<std::string> wantedSearch, ownSearch;
  std::string wantedPrimary, ownPrimary;
  if (!ReadRegistrySettings(&wanted, &wantedSearch, &wantedPrimary)) return ERROR_CANTREAD;
  if (!ReadHostSettings(&own, &ownSearch, &ownPrimary)) return ERROR_CANTREAD;
  if (ManagesHost() && dbus::SystemBus().HasOwner(kResolve1)) {
    // No cap on servers for resolved. These resolutions supply only the search lists; servers are
    // compared per link in ApplyToResolved. The file path caps servers at 3.
    const Resolution w = Resolve(wanted, wantedSearch, wantedPrimary, SIZE_MAX);
    const Resolution o = Resolve(own, ownSearch, ownPrimary, SIZE_MAX);
    return ApplyToResolved(wanted, w.search, own, o.search);
  }
  return ApplyToFile(Resolve(wanted, wantedSearch, wantedPrimary, 3), Resolve(own, ownSearch, ownPrimary, 3));
}

// 1 forces host management on, 0 forces it off, and a negative value restores detection.
void SetDnsClientHostForTest(int host) { dnsclient::g_hostForTest = host; }

}  // namespace vemto_platform
