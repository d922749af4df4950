// Creating and deleting services: the registry record and the systemd unit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/command_line.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/scoped_fd.h"
#include "platform/services.h"
#include "platform/services/services_internal.h"
#include "platform/spawn.h"
#include "platform/kernel/syserror.h"
#include "platform/utf.h"

namespace {

namespace svc = vemto_platform::services;
using svc::ScObject;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The names of a double-null-terminated list.
std::vector<std::u16string> MultiString(const WCHAR* list) {
  std::vector<std::u16string> names;
  for (const WCHAR* p = list; p && *p;) {
    std::u16string name(p);
    p += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

// Inverse of MultiString: {"a"} gives "a\0\0", three units. The size already counts both
// terminators, which WriteRecord relies on.
std::u16string JoinMultiString(const std::vector<std::u16string>& names) {
  std::u16string out;
  for (const auto& n : names) {
    out += n;
    out.push_back(u'\0');
  }
  out.push_back(u'\0');
  return out;
}

// The unit file is line-based, so a newline or any other control byte in the command or title is
// refused rather than written.
bool HasControlCharacter(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// One word of a unit's command line: quoted, with systemd's specifiers and variables kept literal.
std::string UnitWord(const std::string& word) {
  // Backslash and quote are escaped. '%' and '$' are doubled so systemd reads them literally;
  // 50%$x becomes "50%%$$x".
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out + "\"";
}

// The description line is not quoted, so only '%' needs doubling.
std::string UnitText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

// A null or empty account counts as LocalSystem, the only account own-process services may use
// here.
bool IsLocalSystem(const WCHAR* account) {
  return !account || !*account || svc::SameName(account, u"LocalSystem") || svc::SameName(account, u".\\LocalSystem") ||
         svc::SameName(account, u"NT AUTHORITY\\SYSTEM");
}

// Writes the file whole or not at all, never through a link.
DWORD WriteFileAtomically(const std::string& path, const std::string& contents) {
  // The temporary name carries the pid so writers in different processes use different files. A
  // leftover file of that name is removed first, because O_EXCL would refuse it.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  unlink(temp.c_str());
  // O_EXCL with O_NOFOLLOW refuses any file or link found at the temporary path, so the data only
  // ever goes into a newly created file.
  vemto_platform::ScopedFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return vemto_platform::Win32ErrorFromErrno(errno);
  size_t done = 0;
  while (done < contents.size()) {
    // Partial writes continue from done. A zero-byte write is treated as a fault so the loop
    // cannot spin.
    ssize_t n = vemto_platform::RetryOnEintr([&] { return write(fd.get(), contents.data() + done, contents.size() - done); });
    if (n <= 0) {
      const DWORD error = n < 0 ? vemto_platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
      unlink(temp.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  // The close result is checked because write errors can surface only there. rename then replaces
  // the target in one step, so readers see the old file or the new one, never part of one.
  if (fd.Close() != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    const DWORD error = vemto_platform::Win32ErrorFromErrno(errno);
    unlink(temp.c_str());
    return error;
  }
  return ERROR_SUCCESS;
}

LSTATUS SetDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// units counts WCHARs including any terminators and is converted to bytes here.
LSTATUS SetText(HKEY key, const WCHAR* name, DWORD type, const std::u16string& text, size_t units) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(units * sizeof(WCHAR)));
}

// Deletes a key and all its subkeys, depth first. A key that does not exist counts as success.
LSTATUS DeleteTree(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WRITE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  WCHAR name[257];
  for (;;) {
    // Always enumerates index 0, because each deleted subkey shifts the rest down. 257 holds a
    // 256-character name plus its NUL. The loop ends when no subkey remains or a deletion fails.
    DWORD length = 257;
    if (RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    rc = DeleteTree(key, name);
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  // The key itself is deleted only after its subkeys are gone; a failure below is returned
  // unchanged.
  return rc == ERROR_SUCCESS ? RegDeleteKeyW(root, path.c_str()) : rc;
}

void ReloadSystemd() {
  // Without a running systemd no reload is asked for. RunProgram's result is not checked.
  if (svc::SystemdRuns()) vemto_platform::RunProgram({svc::SystemctlPath(), "daemon-reload"});
}

struct NewService {
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  std::u16string name;
  std::u16string displayName;
  DWORD startType;
  DWORD errorControl;
  std::u16string imagePath;
  std::vector<std::u16string> dependencies;  // services
  std::vector<std::u16string> groups;        // load-order groups ("+" taken off)
};

// Each value is set only while the earlier ones succeeded, and the first failure is returned. On
// failure the key stays behind; CreateServiceW then deletes it.
DWORD WriteRecord(const NewService& s) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, svc::RecordPath(s.name).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, u"Type", s.type);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, u"Start", s.startType);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, u"ErrorControl", s.errorControl);
  if (rc == ERROR_SUCCESS) rc = SetText(key, u"ImagePath", REG_EXPAND_SZ, s.imagePath, s.imagePath.size() + 1);
  if (rc == ERROR_SUCCESS) rc = SetText(key, u"DisplayName", REG_SZ, s.displayName, s.displayName.size() + 1);
  const std::u16string account = u"LocalSystem";
  // Own-process services get ObjectName LocalSystem; drivers get no ObjectName.
  if (rc == ERROR_SUCCESS && s.type == SERVICE_WIN32_OWN_PROCESS)
    rc = SetText(key, u"ObjectName", REG_SZ, account, account.size() + 1);
  if (rc == ERROR_SUCCESS && !s.dependencies.empty()) {
    const std::u16string list = JoinMultiString(s.dependencies);
    rc = SetText(key, u"DependOnService", REG_MULTI_SZ, list, list.size());
  }
  if (rc == ERROR_SUCCESS && !s.groups.empty()) {
    const std::u16string list = JoinMultiString(s.groups);
    rc = SetText(key, u"DependOnGroup", REG_MULTI_SZ, list, list.size());
  }
  RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

// The unit's text; ERROR_SUCCESS or the reason it cannot be written.
DWORD BuildUnit(const NewService& s, std::string* unit) {
  // The program must be a drive path such as C:\svc\run.exe or C:/svc/run.exe and must map to an
  // absolute Linux path; arguments come from the same command-line split.
  const std::vector<std::u16string> args = vemto_platform::SplitCommandLine(s.imagePath.c_str());
  if (args.empty() || args[0].empty()) return ERROR_INVALID_PARAMETER;
  // The program by its full path: a unit has no current folder to start from.
  const std::u16string& image = args[0];
  if (image.size() < 3 || image[1] != u':' || (image[2] != u'\\' && image[2] != u'/')) return ERROR_INVALID_PARAMETER;
  std::string program;
  DWORD error = ERROR_SUCCESS;
  if (!vemto_platform::LinuxPathFromWindows(args[0].c_str(), &program, &error)) return error;
  if (program.empty() || program[0] != '/') return ERROR_INVALID_PARAMETER;
  std::string command = UnitWord(program);
  // Every word is quoted, so spaces inside one argument stay within that argument.
  for (size_t i = 1; i < args.size(); ++i) command += " " + UnitWord(vemto_platform::Utf16ToUtf8(args[i].c_str()));
  const std::string title = vemto_platform::Utf16ToUtf8(s.displayName.c_str());
  if (HasControlCharacter(command) || HasControlCharacter(title)) return ERROR_INVALID_PARAMETER;

  std::string requires;
  // Known services map to their own unit names. Any other dependency must have a valid name and
  // maps to the unit this code would make for it. Load-order groups do not appear in the unit.
  for (const auto& d : s.dependencies) {
    if (svc::IsInProcessService(d.c_str())) continue;  // part of every process here
    if (const svc::KnownService* known = svc::FindKnownService(d.c_str())) {
      requires += std::string(requires.empty() ? "" : " ") + known->unit;
    } else {
      if (!svc::IsValidServiceName(d.c_str())) return ERROR_INVALID_NAME;
      requires += std::string(requires.empty() ? "" : " ") + svc::UnitOf(d);
    }
  }
  *unit = "# The service \"" + vemto_platform::Utf16ToUtf8(s.name.c_str()) +
          "\", written by the service control manager; it rewrites this file when the service is created again.\n"
          "[Unit]\n"
          "Description=" + UnitText(title) + "\n";
  // Listing the same units under Requires= and After= makes systemd start each dependency first
  // and fail this unit if one cannot start.
  if (!requires.empty()) *unit += "Requires=" + requires + "\nAfter=" + requires + "\n";
  *unit +=
      "\n[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" + command + "\n"
      "Restart=no\n";
  // Type=notify above makes systemd wait for READY=1, which SetServiceStatus sends on
  // SERVICE_RUNNING. Only auto-start services get an [Install] section, and InstallUnit adds the
  // matching wants link.
  if (s.startType == SERVICE_AUTO_START) *unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return ERROR_SUCCESS;
}

DWORD InstallUnit(const NewService& s, const std::string& unitName, const std::string& text) {
  // Directories are placed under RootPath and made with mode 0755 when missing.
  if (!vemto_platform::EnsureDir(vemto_platform::RootPath("etc/systemd/system"), 0755))
    return vemto_platform::Win32ErrorFromErrno(errno);
  DWORD error = WriteFileAtomically(svc::UnitFilePath(unitName), text);
  if (error != ERROR_SUCCESS) return error;
  if (s.startType == SERVICE_AUTO_START) {
    const std::string link = svc::WantsLinkPath(unitName);
    if (!vemto_platform::EnsureDir(vemto_platform::RootPath("etc/systemd/system/multi-user.target.wants"), 0755))
      return vemto_platform::Win32ErrorFromErrno(errno);
    // Any existing link is removed first because symlink refuses an existing path; when there is
    // none, the unlink error is ignored.
    unlink(link.c_str());
    // The link names the unit as systemd sees it from inside the root.
    if (symlink(("/etc/systemd/system/" + unitName).c_str(), link.c_str()) != 0)
      return vemto_platform::Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// Errors are ignored since either file may be missing; a demand-start service has no wants link.
void RemoveUnit(const std::string& unitName) {
  unlink(svc::WantsLinkPath(unitName).c_str());
  unlink(svc::UnitFilePath(unitName).c_str());
}

bool UnitFileExists(const std::string& unitName) {
  struct stat st;
  // lstat, so a unit path that is itself a link counts as present even if it dangles.
  return lstat(svc::UnitFilePath(unitName).c_str(), &st) == 0;
}

}  // namespace

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR) {
  std::shared_ptr<ScObject> manager = svc::Lookup(hSCManager, true);
  if (!manager) return nullptr;
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const bool driver = dwServiceType == SERVICE_KERNEL_DRIVER;
  // Load-order groups, tag ids, service types other than own-process or kernel driver, and
  // error-control levels above critical are all refused.
  if (!lpServiceName || !lpBinaryPathName || !*lpBinaryPathName || (lpLoadOrderGroup && *lpLoadOrderGroup) ||
      lpdwTagId || (dwServiceType != SERVICE_WIN32_OWN_PROCESS && !driver) || dwErrorControl > SERVICE_ERROR_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Drivers accept boot, system, auto and demand start; other services accept only auto or demand.
  if (driver ? dwStartType > SERVICE_DEMAND_START
             : dwStartType != SERVICE_AUTO_START && dwStartType != SERVICE_DEMAND_START) {
    // Boot and system starts are drivers'; a disabled unit systemd would still start on request.
    SetLastError(dwStartType == SERVICE_DISABLED ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Drivers take no account name; other services accept only LocalSystem.
  if (driver ? lpServiceStartName && *lpServiceStartName : !IsLocalSystem(lpServiceStartName)) {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return nullptr;
  }
  // Names of known or in-process services count as taken and give ERROR_SERVICE_EXISTS; an invalid
  // name gives ERROR_INVALID_NAME.
  if (!svc::IsValidServiceName(lpServiceName) || svc::FindKnownService(lpServiceName) ||
      svc::IsInProcessService(lpServiceName)) {
    SetLastError(svc::IsValidServiceName(lpServiceName) ? ERROR_SERVICE_EXISTS : ERROR_INVALID_NAME);
    return nullptr;
  }
  NewService s;
  s.type = dwServiceType;
  s.name = lpServiceName;
  s.displayName = lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName;
  s.startType = dwStartType;
  s.errorControl = dwErrorControl;
  s.imagePath = lpBinaryPathName;
  // Entries starting with '+' name load-order groups and lose the '+'. MultiString never yields an
  // empty entry, so d[0] always exists.
  for (auto& d : MultiString(lpDependencies)) {
    if (d[0] == u'+')
      s.groups.push_back(d.substr(1));
    else
      s.dependencies.push_back(std::move(d));
  }
  const std::string unitName = svc::UnitOf(s.name);
  // A record or unit file left from earlier also blocks creation, so nothing existing is
  // overwritten.
  if (svc::FindRecord(lpServiceName, nullptr) || UnitFileExists(unitName)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  std::string unit;
  // The unit text is built before anything is written, so an unusable command line leaves no
  // trace. Drivers get only the registry record.
  DWORD error = driver ? ERROR_SUCCESS : BuildUnit(s, &unit);
  if (error == ERROR_SUCCESS) {
    error = WriteRecord(s);
    if (error == ERROR_SUCCESS && !driver) error = InstallUnit(s, unitName, unit);
    if (error != ERROR_SUCCESS) {  // nothing half made stays behind
      RemoveUnit(unitName);
      DeleteTree(HKEY_LOCAL_MACHINE, svc::RecordPath(s.name));
    }
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  ReloadSystemd();
  // The handle is not marked known and carries the requested access, which DeleteService and
  // ChangeServiceConfig2W check.
  return svc::Register(ScObject{false, dwDesiredAccess, s.name, unitName, nullptr});
}

BOOL DeleteService(SC_HANDLE hService) {
  std::shared_ptr<ScObject> o = svc::Lookup(hService, false);
  if (!o) return FALSE;
  // Known services can never be deleted, whatever access the handle has.
  if (!(o->access & DELETE) || o->known) return Fail(ERROR_ACCESS_DENIED);
  const bool hasRecord = svc::FindRecord(o->name.c_str(), nullptr);
  // With neither record nor unit left, the service was already deleted, possibly through another
  // handle.
  if (!hasRecord && !UnitFileExists(o->unit)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (hasRecord) {
    const LSTATUS rc = DeleteTree(HKEY_LOCAL_MACHINE, svc::RecordPath(o->name));
    if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  }
  // The unit goes only after the record was deleted; removal errors are not reported.
  RemoveUnit(o->unit);
  ReloadSystemd();
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  std::shared_ptr<ScObject> o = svc::Lookup(hService, false);
  if (!o) return FALSE;
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION || !lpInfo) return Fail(ERROR_INVALID_PARAMETER);
  if (!(o->access & SERVICE_CHANGE_CONFIG) || o->known) return Fail(ERROR_ACCESS_DENIED);
  const WCHAR* text = static_cast<SERVICE_DESCRIPTIONW*>(lpInfo)->lpDescription;
  // A null description means no change and succeeds without touching the record.
  if (!text) return TRUE;
  if (!svc::FindRecord(o->name.c_str(), nullptr)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, svc::RecordPath(o->name).c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  const std::u16string description(text);
  // An empty description removes the value, and an already absent value still counts as success.
  if (description.empty()) {
    rc = RegDeleteValueW(key, u"Description");
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  } else {
    rc = SetText(key, u"Description", REG_SZ, description, description.size() + 1);
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(rc));
}
