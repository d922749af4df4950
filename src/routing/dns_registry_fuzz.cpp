// The list edit of the DNS registry patcher against a model of whole entries: a text is entries
// with one separator between each two (empty entries included); the patch puts the entry first,
// removing its first whole occurrence with the separator before it (nothing when it is first
// already), the restore removes its first whole occurrence with the separator after it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "routing/dns_registry.h"

namespace {

struct Model {
  std::vector<std::u16string> entries;
  std::vector<char16_t> separators;  // separators[i] stands before entries[i + 1]

  explicit Model(const std::u16string& text) {
    entries.emplace_back();
    for (char16_t c : text) {
      if (c == u' ' || c == u',') {
        separators.push_back(c);
        entries.emplace_back();
      } else {
        entries.back().push_back(c);
      }
    }
  }
  std::u16string Text() const {
    std::u16string out = entries[0];
    for (size_t i = 1; i < entries.size(); ++i) out += separators[i - 1] + entries[i];
    return out;
  }
  int Find(const std::u16string& e) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i] == e) return static_cast<int>(i);
    return -1;
  }
};

// The byte's character: a small alphabet, so that entries meet and overlap often.
char16_t Char(uint8_t b) {
  static const char16_t kAlphabet[] = u"1.0a, ";
  return kAlphabet[b % 6];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool patch = data[0] & 1, spaces = data[0] & 2, wasSet = data[0] & 4;
  const size_t entryLength = 1 + data[1] % 4;
  if (size < 2 + entryLength) return 0;
  std::u16string entry;
  for (size_t i = 0; i < entryLength; ++i) {
    const char16_t c = Char(data[2 + i]);
    entry.push_back(c == u',' || c == u' ' ? u'1' : c);  // an entry holds no separator
  }
  std::u16string old;
  for (size_t i = 2 + entryLength; i < size; ++i) old.push_back(Char(data[i]));

  CString got;
  const bool write = EditDnsList(CString(old.c_str(), static_cast<int>(old.size())),
                                 CString(entry.c_str(), static_cast<int>(entry.size())), patch, spaces, wasSet, &got);
  Model m(old);
  std::u16string expected;
  bool expectWrite = true;
  const int at = m.Find(entry);
  if (patch) {
    if (at == 0) {
      expectWrite = false;
    } else {
      if (at > 0) {
        m.entries.erase(m.entries.begin() + at);
        m.separators.erase(m.separators.begin() + (at - 1));
      }
      expected = entry + (wasSet ? std::u16string(1, spaces ? u' ' : u',') : std::u16string()) + m.Text();
    }
  } else {
    if (at >= 0) {
      if (static_cast<size_t>(at) + 1 < m.entries.size()) {
        m.entries.erase(m.entries.begin() + at);
        m.separators.erase(m.separators.begin() + at);
      } else {
        m.entries[at].clear();  // the last: its separator stays
      }
    }
    expected = m.Text();
  }
  if (write != expectWrite) abort();
  if (write && std::u16string(static_cast<LPCWSTR>(got)) != expected) abort();
  return 0;
}
