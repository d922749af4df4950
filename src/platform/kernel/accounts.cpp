/*
 * Maps Unix accounts to Windows-style account names and SID strings and back, and lets one thread
 * act under another uid and gid for file access. Thread-local state records a successful
 * BeginThreadImpersonation, so ThreadAccountUid and ThreadAccountGid report the impersonated ids
 * until EndThreadImpersonation clears it. Uid 0 maps both ways to kSystemSid and the name NT
 * AUTHORITY\SYSTEM. Other uids become kUserSidPrefix plus the decimal uid, or a password-database
 * name qualified by the computer name. EnsureSystemGroup runs groupadd only when the group is not
 * found.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/spawn.h"
#include "platform/sysinfo.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {
// Per thread, and set only after the read-back in BeginThreadImpersonation succeeds; t_uid and
// t_gid are read only while it is true.
thread_local bool t_impersonating = false;
thread_local uid_t t_uid = 0;
thread_local gid_t t_gid = 0;

const char kSystemSid[] = "S-1-5-18";
const char kUserSidPrefix[] = "S-1-5-21-3623811015-3361044348-30300820-";
}  // namespace

uid_t ThreadAccountUid() { return t_impersonating ? t_uid : geteuid(); }
gid_t ThreadAccountGid() { return t_impersonating ? t_gid : getegid(); }
bool ThreadIsImpersonating() { return t_impersonating; }

bool BeginThreadImpersonation(uid_t uid, gid_t gid) {
  // setfsuid/setfsgid act on the calling thread only; they return the previous value, so the
  // change is confirmed by reading it back.
  setfsgid(gid);
  setfsuid(uid);
  // An invalid id such as -1 makes setfsuid and setfsgid change nothing and return the current
  // value, so this reads back what actually took effect.
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid) {
    // Puts both ids back to the effective ones, so a half-applied change, such as the gid taking
    // effect but not the uid, does not linger.
    EndThreadImpersonation();
    return false;
  }
  t_impersonating = true;
  t_uid = uid;
  t_gid = gid;
  return true;
}

void EndThreadImpersonation() {
  // Returns to the process's effective ids, not to the ids before Begin, so nested Begin calls are
  // not unwound one level at a time.
  setfsuid(geteuid());
  setfsgid(getegid());
  t_impersonating = false;
}

std::string SidFromUid(uid_t uid) {
  if (uid == 0) return kSystemSid;
  // For example, uid 1000 gives kUserSidPrefix followed by "1000".
  return kUserSidPrefix + std::to_string(uid);
}

namespace {

std::u16string ComputerName() {
  WCHAR name[64];
  DWORD size = 64;
  // size is in and out: on success it holds the length written, which sets the string's length.
  if (!GetComputerNameW(name, &size)) return u"LOCALHOST";
  return std::u16string(name, size);
}

bool SameText(const std::u16string& a, const std::u16string& b) { return FoldCase(a) == FoldCase(b); }

}  // namespace

std::u16string AccountNameFromUid(uid_t uid) {
  if (uid == 0) return u"NT AUTHORITY\\SYSTEM";
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Utf8ToUtf16(SidFromUid(uid).c_str());
  return ComputerName() + u"\\" + Utf8ToUtf16(found->pw_name);
}

bool UidFromAccountName(const std::u16string& name, uid_t* uid) {
  std::u16string user = name;
  const size_t slash = name.find(u'\\');
  if (slash != std::u16string::npos) {
    const std::u16string domain = name.substr(0, slash);
    user = name.substr(slash + 1);
    if (SameText(domain, u"NT AUTHORITY")) {
      if (!SameText(user, u"SYSTEM")) return false;
      *uid = 0;
      return true;
    }
    // "." must match exactly, while the computer name is compared case-folded; any other domain is
    // refused.
    if (domain != u"." && !SameText(domain, ComputerName())) return false;
  }
  // SYSTEM and LocalSystem, without a domain or under a local one, give uid 0 before the password
  // database is consulted.
  if (SameText(user, u"SYSTEM") || SameText(user, u"LocalSystem")) {
    *uid = 0;
    return true;
  }
  // "HOST\" or a lone "\" leaves the user name empty.
  if (user.empty()) return false;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  const std::string utf8 = Utf16ToUtf8(user.c_str());
  if (getpwnam_r(utf8.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *uid = found->pw_uid;
  return true;
}

bool UidFromSid(const std::string& sid, uid_t* uid) {
  if (sid == kSystemSid) {
    *uid = 0;
    return true;
  }
  const std::string prefix = kUserSidPrefix;
  // Refuses other prefixes and the bare prefix with no digits after it.
  if (sid.compare(0, prefix.size(), prefix) != 0 || sid.size() == prefix.size()) return false;
  unsigned long value = 0;
  for (size_t i = prefix.size(); i < sid.size(); ++i) {
    if (sid[i] < '0' || sid[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(sid[i] - '0');
    // Digits only, leading zeros allowed: "…-4294967294" is accepted and "…-4294967295" is
    // refused.
    if (value > 0xFFFFFFFEul) return false;
  }
  *uid = static_cast<uid_t>(value);
  return true;
}

bool GroupIdFromName(const char* name, gid_t* gid) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(4096);
  // Doubles the buffer from 4096 while getgrnam_r reports ERANGE, up to 1 MiB; any other error or
  // a missing group leaves found null.
  while (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  *gid = found->gr_gid;
  return true;
}

bool EnsureSystemGroup(const char* name) {
  gid_t gid;
  if (GroupIdFromName(name, &gid)) return true;
  // groupadd's result is ignored; only the lookup afterwards decides the return value.
  RunProgram({"/usr/sbin/groupadd", "--system", name});
  // Another installer may have made it meanwhile: what counts is that it exists.
  return GroupIdFromName(name, &gid);
}

}  // namespace vemto_platform
