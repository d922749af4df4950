#include "platform/tlhelp32.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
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

// One process of a snapshot; its executable's name lies in the snapshot's name buffer.
struct ProcessRecord {
  DWORD pid;
  DWORD parent;
  DWORD threads;
  uint32_t nameOffset;
  uint32_t nameLength;
};

// A snapshot is taken once; each handle walks its own copy. The names of all processes share
// one buffer, so a snapshot costs a few allocations however many processes run.
class SnapshotObject : public vemto_platform::KernelObject {
 public:
  SnapshotObject(std::vector<ProcessRecord> records, std::u16string names)
      : records_(std::move(records)), names_(std::move(names)) {}
  bool Waitable() const override { return false; }
  bool IsSignalled(DWORD) override { return false; }
  int WaitFd() const override { return -1; }

  // Fills `out` with the entry at `index`, moving the cursor behind it; false past the end.
  bool Entry(size_t index, LPPROCESSENTRY32W out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index == kNext) index = next_;
    if (index >= records_.size()) return false;
    const ProcessRecord& record = records_[index];
    out->cntUsage = 0;
    out->th32ProcessID = record.pid;
    out->th32DefaultHeapID = 0;
    out->th32ModuleID = 0;
    out->cntThreads = record.threads;
    out->th32ParentProcessID = record.parent;
    out->pcPriClassBase = 8;  // normal priority class
    out->dwFlags = 0;
    const size_t n = record.nameLength < MAX_PATH - 1 ? record.nameLength : MAX_PATH - 1;
    memcpy(out->szExeFile, names_.data() + record.nameOffset, n * sizeof(WCHAR));
    out->szExeFile[n] = 0;
    next_ = index + 1;
    return true;
  }
  static constexpr size_t kNext = static_cast<size_t>(-1);

 private:
  std::mutex mu_;
  const std::vector<ProcessRecord> records_;
  const std::u16string names_;
  size_t next_ = 0;
};

// The kernel marks its own threads in the flags of their stat record.
constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// Reads a small /proc file of a process ("<pid>/stat") into `buf` with one read, which the
// kernel fills whole when the buffer holds the file; its length, or 0 when it cannot be read
// (the process ended). `path` is "<pid>/" with room behind it for the file's name.
size_t ReadProcFile(int procFd, char* path, size_t dirLength, const char* file, char* buf, size_t size) {
  strcpy(path + dirLength, file);
  vemto_platform::ScopedFd fd(openat(procFd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  const ssize_t n = vemto_platform::RetryOnEintr([&] { return read(fd.get(), buf, size); });
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The file name part of a path (the whole text when it has no '/').
void BaseName(const char* path, size_t length, const char** name, size_t* nameLength) {
  const void* slash = memrchr(path, '/', length);
  const char* start = slash ? static_cast<const char*>(slash) + 1 : path;
  *name = start;
  *nameLength = static_cast<size_t>(path + length - start);
}

// What a stat record "pid (comm) state ppid ..." gives; comm may itself hold blanks and
// parentheses.
struct StatFields {
  const char* comm;
  size_t commLength;
  DWORD parent;
  DWORD threads;
  unsigned long flags;
};

bool ParseStat(char* stat, size_t length, StatFields* out) {
  stat[length] = 0;
  const char* open = static_cast<const char*>(memchr(stat, '(', length));
  const char* close = static_cast<const char*>(memrchr(stat, ')', length));
  if (!open || !close || close < open || close + 2 > stat + length) return false;
  out->comm = open + 1;
  out->commLength = static_cast<size_t>(close - open - 1);
  // Fields from 3 (state) on, separated by single blanks: 4 is the parent, 9 the flags, 20 the
  // thread count.
  const char* p = close + 2;
  for (int field = 3; field <= 20; ++field) {
    if (field == 4) out->parent = static_cast<DWORD>(strtoul(p, nullptr, 10));
    if (field == 9) out->flags = strtoul(p, nullptr, 10);
    if (field == 20) {
      out->threads = static_cast<DWORD>(strtoul(p, nullptr, 10));
      return true;
    }
    p = strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  return false;
}

// The executable's file name; for another user's process the kernel hides the link, so the
// command line's first word is taken, and for a kernel thread (no command line) its short name.
// Points into `buf` or into the stat record.
void ExecutableName(int procFd, char* path, size_t dirLength, const StatFields& stat, char* buf, size_t size,
                    const char** name, size_t* nameLength) {
  if (!(stat.flags & kKernelThreadFlag)) {
    strcpy(path + dirLength, "exe");
    const ssize_t n = readlinkat(procFd, path, buf, size);
    if (n > 0) {
      size_t length = static_cast<size_t>(n);
      static const char kDeleted[] = " (deleted)";
      const size_t deleted = sizeof kDeleted - 1;
      if (length > deleted && memcmp(buf + length - deleted, kDeleted, deleted) == 0) length -= deleted;
      BaseName(buf, length, name, nameLength);
      if (*nameLength > 0) return;
    }
    const size_t got = ReadProcFile(procFd, path, dirLength, "cmdline", buf, size);
    if (got > 0) {
      // Up to the first NUL, and to the first blank for a process that rewrote its title into
      // one word list.
      size_t length = 0;
      while (length < got && buf[length] != 0 && buf[length] != ' ') ++length;
      BaseName(buf, length, name, nameLength);
      if (*nameLength > 0) return;
    }
  }
  *name = stat.comm;
  *nameLength = stat.commLength;
}

// Appends UTF-8 text to the name buffer as UTF-16; its offset and length there.
void AppendName(std::u16string& names, const char* text, size_t length, ProcessRecord* record) {
  const size_t offset = names.size();
  names.resize(offset + length);  // never more UTF-16 units than UTF-8 bytes
  const size_t units = vemto_platform::Utf8ToUtf16(text, length, &names[offset], length, nullptr);
  names.resize(offset + units);
  record->nameOffset = static_cast<uint32_t>(offset);
  record->nameLength = static_cast<uint32_t>(units);
}

HANDLE TakeSnapshot() {
  std::vector<ProcessRecord> records;
  std::u16string names;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (proc) {
    records.reserve(256);
    names.reserve(256 * 16);
    const int procFd = dirfd(proc.get());
    char path[64];
    char stat[1024];  // a stat record is a few hundred bytes
    char buf[PATH_MAX];
    while (dirent* e = readdir(proc.get())) {
      char* end = nullptr;
      const unsigned long pid = strtoul(e->d_name, &end, 10);
      if (pid == 0 || *end != '\0') continue;
      const size_t digits = static_cast<size_t>(end - e->d_name);
      if (digits + sizeof "/cmdline" > sizeof path) continue;
      memcpy(path, e->d_name, digits);
      path[digits] = '/';
      const size_t dirLength = digits + 1;
      StatFields fields{};
      const size_t got = ReadProcFile(procFd, path, dirLength, "stat", stat, sizeof stat - 1);
      if (got == 0 || !ParseStat(stat, got, &fields)) continue;  // ended meanwhile
      ProcessRecord record{static_cast<DWORD>(pid), fields.parent, fields.threads, 0, 0};
      const char* name = nullptr;
      size_t nameLength = 0;
      ExecutableName(procFd, path, dirLength, fields, buf, sizeof buf, &name, &nameLength);
      AppendName(names, name, nameLength, &record);
      records.push_back(record);
    }
  }
  return vemto_platform::NewHandle(std::make_shared<SnapshotObject>(std::move(records), std::move(names)));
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
  if (!object->Entry(index, entry)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
  if (dwFlags != TH32CS_SNAPPROCESS) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = TakeSnapshot();
  return h ? h : INVALID_HANDLE_VALUE;
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return GetEntry(hSnapshot, lppe, 0); }

BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
  return GetEntry(hSnapshot, lppe, SnapshotObject::kNext);
}
