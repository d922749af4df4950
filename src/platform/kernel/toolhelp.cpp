#include "platform/tlhelp32.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/scoped_fd.h"
#include "platform/utf.h"

namespace {

struct ProcessRecord {
  DWORD pid = 0;
  DWORD parent = 0;
  DWORD threads = 0;
  std::u16string exe;
};

// A snapshot is taken once; each handle walks its own copy.
class SnapshotObject : public vemto_platform::KernelObject {
 public:
  explicit SnapshotObject(std::vector<ProcessRecord> records) : records_(std::move(records)) {}
  bool Waitable() const override { return false; }
  bool IsSignalled(DWORD) override { return false; }
  int WaitFd() const override { return -1; }

  // The entry at `index`, moving the cursor behind it; false past the end.
  bool Entry(size_t index, ProcessRecord* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index == kNext) index = next_;
    if (index >= records_.size()) return false;
    *out = records_[index];
    next_ = index + 1;
    return true;
  }
  static constexpr size_t kNext = static_cast<size_t>(-1);

 private:
  std::mutex mu_;
  std::vector<ProcessRecord> records_;
  size_t next_ = 0;
};

// Reads a small /proc file whole; empty when it cannot be read (the process ended).
std::string ReadProcFile(const std::string& path) {
  vemto_platform::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string();
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > 64 * 1024) break;  // a name never needs more
  }
  return data;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The executable's file name; for another user's process the kernel hides the link, so the
// command line's first word is taken, and for a kernel thread (no command line) its short name.
std::string ExecutableName(const std::string& dir, const std::string& comm) {
  char target[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    static const char kDeleted[] = " (deleted)";
    const size_t len = sizeof kDeleted - 1;
    if (path.size() > len && path.compare(path.size() - len, len, kDeleted) == 0) path.resize(path.size() - len);
    std::string name = BaseName(path);
    if (!name.empty()) return name;
  }
  const std::string cmdline = ReadProcFile(dir + "/cmdline");
  if (!cmdline.empty()) {
    std::string first(cmdline.c_str());  // up to the first NUL
    const size_t blank = first.find(' ');  // a process that rewrote its title into one word list
    if (blank != std::string::npos) first.resize(blank);
    std::string name = BaseName(first);
    if (!name.empty()) return name;
  }
  return comm;
}

// Fills pid, parent, thread count and short name from /proc/<pid>/stat; false when it is gone.
bool ReadStat(const std::string& dir, ProcessRecord* record, std::string* comm) {
  const std::string stat = ReadProcFile(dir + "/stat");
  // "pid (comm) state ppid ..." where comm may itself hold blanks and parentheses.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = stat.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;  // from field 3 (state) on
  size_t pos = close + 2;
  while (pos < stat.size() && fields.size() < 18) {
    size_t end = stat.find(' ', pos);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 18) return false;
  record->parent = static_cast<DWORD>(strtoul(fields[1].c_str(), nullptr, 10));   // field 4
  record->threads = static_cast<DWORD>(strtoul(fields[17].c_str(), nullptr, 10)); // field 20
  return true;
}

std::vector<ProcessRecord> ListProcesses() {
  std::vector<ProcessRecord> records;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return records;
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    const unsigned long pid = strtoul(e->d_name, &end, 10);
    if (pid == 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    ProcessRecord record;
    std::string comm;
    if (!ReadStat(dir, &record, &comm)) continue;  // ended meanwhile
    record.pid = static_cast<DWORD>(pid);
    record.exe = vemto_platform::Utf8ToUtf16(ExecutableName(dir, comm).c_str());
    records.push_back(std::move(record));
  }
  return records;
}

BOOL GetEntry(HANDLE snapshot, LPPROCESSENTRY32W entry, size_t index) {
  std::shared_ptr<SnapshotObject> object =
      std::dynamic_pointer_cast<SnapshotObject>(vemto_platform::LookupHandle(snapshot));
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!entry || entry->dwSize != sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  ProcessRecord record;
  if (!object->Entry(index, &record)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  entry->cntUsage = 0;
  entry->th32ProcessID = record.pid;
  entry->th32DefaultHeapID = 0;
  entry->th32ModuleID = 0;
  entry->cntThreads = record.threads;
  entry->th32ParentProcessID = record.parent;
  entry->pcPriClassBase = 8;  // normal priority class
  entry->dwFlags = 0;
  const size_t n = record.exe.size() < MAX_PATH - 1 ? record.exe.size() : MAX_PATH - 1;
  memcpy(entry->szExeFile, record.exe.data(), n * sizeof(WCHAR));
  entry->szExeFile[n] = 0;
  return TRUE;
}

}  // namespace

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
  if (dwFlags != TH32CS_SNAPPROCESS) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = vemto_platform::NewHandle(std::make_shared<SnapshotObject>(ListProcesses()));
  return h ? h : INVALID_HANDLE_VALUE;
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return GetEntry(hSnapshot, lppe, 0); }

BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
  return GetEntry(hSnapshot, lppe, SnapshotObject::kNext);
}
