// The endpoint map: run/vemto/epmap, one line per entry
//   <interface uuid> <major> <minor> <endpoint> <server pid> <server start time> <annotation>
// Writers take run/vemto/epmap.lock and replace the file whole (rename), so readers need no
// lock. An entry whose process no longer runs (or whose pid now names another process) is
// stale: resolution skips it and the next registration drops it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/rpc/rpc_runtime.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace rpc {

namespace {

// The map, its lock file and its temporary file all live in EndpointDirectory(), so readers and
// writers must agree on this one path.
std::string MapPath() { return EndpointDirectory() + "/epmap"; }

// Writes the lowercase 8-4-4-4-12 hex form that ParseUuid reads back: 36 characters plus the
// terminator fit in the 40-byte buffer, and Data4 is split into its first two bytes and its last
// six.
std::string UuidText(const GUID& g) {
  char text[40];
  snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Reads exactly `digits` hex characters starting at `from`, in either case, and has no length
// check of its own, so the caller must make sure they exist. Example: "00ff" from 0 with 4 digits
// gives 255. A character that is not hex returns false and leaves *out unchanged.
bool HexValue(const std::string& s, size_t from, size_t digits, uint64_t* out) {
  uint64_t v = 0;
  for (size_t i = from; i < from + digits; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

bool ParseUuid(const std::string& s, GUID* g) {
  // The length and the four dash positions are checked first, so every HexValue call below stays
  // inside the string.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  uint64_t v;
  if (!HexValue(s, 0, 8, &v)) return false;
  g->Data1 = static_cast<DWORD>(v);
  if (!HexValue(s, 9, 4, &v)) return false;
  g->Data2 = static_cast<WORD>(v);
  if (!HexValue(s, 14, 4, &v)) return false;
  g->Data3 = static_cast<WORD>(v);
  // These are the offsets of the Data4 bytes: bytes 0 and 1 sit at 19 and 21, then the dash at 23
  // is skipped and bytes 2 to 7 start at 24, 26, 28, 30, 32 and 34.
  const size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!HexValue(s, at[i], 2, &v)) return false;
    g->Data4[i] = static_cast<BYTE>(v);
  }
  return true;
}

// Accepts decimal digits only, with no sign and no spaces, and at most 20 characters, which is the
// length of UINT64_MAX; the value is then checked against max. Example: "65536" with max 0xFFFF
// returns false.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next < v) return false;
    v = next;
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// A line of the map; false for one that is not an entry (it is dropped).
bool ParseLine(const std::string& line, EpEntry* e) {
  // The first six fields are separated by whitespace; the annotation is whatever follows the start
  // time, so it may contain spaces.
  std::istringstream in(line);
  std::string uuid, major, minor, endpoint, pid, start;
  if (!(in >> uuid >> major >> minor >> endpoint >> pid >> start)) return false;
  uint64_t v;
  if (!ParseUuid(uuid, &e->iface)) return false;
  if (!ParseNumber(major, 0xFFFF, &v)) return false;
  e->major = static_cast<uint16_t>(v);
  if (!ParseNumber(minor, 0xFFFF, &v)) return false;
  e->minor = static_cast<uint16_t>(v);
  // A pid of zero is rejected, and the cap keeps the value within the positive range of pid_t.
  if (!ParseNumber(pid, 0x7FFFFFFF, &v) || v == 0) return false;
  e->pid = static_cast<pid_t>(v);
  if (!ParseNumber(start, UINT64_MAX, &e->startTime)) return false;
  e->endpoint = Utf8ToUtf16(endpoint.c_str());
  std::string path;
  // A line whose endpoint EndpointSocketPath refuses is not an entry, so it is dropped like any
  // other malformed line.
  if (!EndpointSocketPath(e->endpoint, &path)) return false;
  std::string rest;
  std::getline(in, rest);
  // FormatLine puts exactly one space before the annotation; removing that space here lets an
  // annotation, even an empty one, survive a write and a read unchanged.
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  e->annotation = Utf8ToUtf16(rest.c_str());
  return true;
}

// The inverse of ParseLine. CR and LF in the annotation become spaces, so each entry stays on a
// single line of the file.
std::string FormatLine(const EpEntry& e) {
  std::string annotation = Utf16ToUtf8(e.annotation.c_str());
  for (char& c : annotation)
    if (c == '\n' || c == '\r') c = ' ';
  char numbers[96];
  snprintf(numbers, sizeof numbers, " %u %u ", e.major, e.minor);
  char owner[64];
  snprintf(owner, sizeof owner, " %d %" PRIu64 " ", static_cast<int>(e.pid), e.startTime);
  return UuidText(e.iface) + numbers + Utf16ToUtf8(e.endpoint.c_str()) + owner + annotation + "\n";
}

// A missing or unreadable map gives an empty list. Malformed lines are skipped one by one, so a
// single bad line does not hide the others, and the order of the file is kept.
std::vector<EpEntry> ReadMap() {
  std::vector<EpEntry> entries;
  std::ifstream in(MapPath());
  std::string line;
  while (std::getline(in, line)) {
    EpEntry e;
    if (ParseLine(line, &e)) entries.push_back(std::move(e));
  }
  return entries;
}

// A start time of zero never counts as live, even if ProcessStartTime(pid) also returns zero.
bool Live(const EpEntry& e) { return e.startTime != 0 && ProcessStartTime(e.pid) == e.startTime; }

}  // namespace

// Holding the exclusive lock, this keeps the live entries that none of `added` replaces (same
// interface, version and endpoint), appends `added` at the end, and writes the result through
// epmap.tmp. The lock is released when `lock` is closed on return. Appending at the end matters
// because EpMapResolve searches from the last entry, so the newest registration wins.
RPC_STATUS EpMapRegister(const std::vector<EpEntry>& added) {
  const std::string dir = EndpointDirectory();
  ScopedFd lock(open((dir + "/epmap.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // If the lock file cannot be opened or locked, the call fails with EPT_S_CANT_PERFORM_OP before
  // the map is ever read.
  if (!lock || RetryOnEintr([&] { return flock(lock.get(), LOCK_EX); }) != 0) return EPT_S_CANT_PERFORM_OP;
  std::vector<EpEntry> kept;
  for (EpEntry& e : ReadMap()) {
    if (!Live(e)) continue;
    bool replaced = false;
    for (const EpEntry& a : added)
      replaced = replaced || (SameGuid(a.iface, e.iface) && a.major == e.major && a.minor == e.minor &&
                              a.endpoint == e.endpoint);
    if (!replaced) kept.push_back(std::move(e));
  }
  for (const EpEntry& a : added) kept.push_back(a);
  std::string text;
  for (const EpEntry& e : kept) text += FormatLine(e);

  const std::string tmp = dir + "/epmap.tmp";
  ScopedFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return EPT_S_CANT_PERFORM_OP;
  size_t done = 0;
  // write may accept only part of the buffer, so the loop continues from `done`; an error or a
  // zero-byte write abandons the temporary file.
  while (done < text.size()) {
    const ssize_t n = RetryOnEintr([&] { return write(out.get(), text.data() + done, text.size() - done); });
    if (n <= 0) {
      unlink(tmp.c_str());
      return EPT_S_CANT_PERFORM_OP;
    }
    done += static_cast<size_t>(n);
  }
  // fchmod sets the mode whatever the umask was at open. The result of Close is checked because a
  // late write error can show up there. rename swaps the whole file in one step, so a reader sees
  // either the old map or the new one.
  if (fchmod(out.get(), 0644) != 0 || out.Close() != 0 || rename(tmp.c_str(), MapPath().c_str()) != 0) {
    unlink(tmp.c_str());
    return EPT_S_CANT_PERFORM_OP;
  }
  return RPC_S_OK;
}

// Searches from the newest entry back to the oldest. The major version must match and the minor
// may be the requested one or newer: a request for 1.2 matches an entry for 1.3 but not 1.1 or
// 2.2. Entries that are not live are skipped here but stay in the file.
RPC_STATUS EpMapResolve(const GUID& iface, uint16_t major, uint16_t minor, std::u16string* endpoint) {
  const std::vector<EpEntry> entries = ReadMap();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (SameGuid(it->iface, iface) && it->major == major && it->minor >= minor && Live(*it)) {
      *endpoint = it->endpoint;
      return RPC_S_OK;
    }
  }
  return EPT_S_NOT_REGISTERED;
}

// Returns every parseable entry, live or not, without taking the lock.
std::vector<EpEntry> EpMapEntries() { return ReadMap(); }

}  // namespace rpc
}  // namespace vemto_platform
