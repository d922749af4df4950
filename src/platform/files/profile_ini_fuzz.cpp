// The INI reader on arbitrary text: what it writes back reads the same, and a key set reads back
// with every other key of the file unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/files/profile_ini.h"

namespace {

using vemto_platform::IniFile;

// Every section's keys and values, as the reader sees them.
std::string Summary(const IniFile& file) {
  std::string out;
  for (const std::string& section : file.Sections()) {
    out += "[" + section + "]\n";
    for (const std::string& key : file.Keys(section)) {
      std::string value;
      if (!file.Get(section, key, &value)) abort();
      out += key + "=" + value + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  IniFile file = IniFile::Parse(text);
  const std::string before = Summary(file);
  if (Summary(IniFile::Parse(file.Text())) != before) abort();

  // A section, key and value the writer would accept, drawn from the input's first bytes.
  std::string section = "Sec", key = "k", value = "v w";
  if (size >= 3) {
    section += static_cast<char>('a' + data[0] % 26);
    key += static_cast<char>('a' + data[1] % 26);
    value += static_cast<char>('a' + data[2] % 26);
  }
  file.Set(section, key, &value);
  std::string got;
  if (!file.Get(section, key, &got) || got != value) abort();
  const IniFile reread = IniFile::Parse(file.Text());
  if (!reread.Get(section, key, &got) || got != value) abort();
  for (const std::string& s : IniFile::Parse(text).Sections()) {
    if (vemto_platform::IniNameEquals(s, section)) continue;
    for (const std::string& k : IniFile::Parse(text).Keys(s)) {
      std::string a, b;
      IniFile::Parse(text).Get(s, k, &a);
      if (!reread.Get(s, k, &b) || a != b) abort();
    }
  }
  file.Set(section, key, nullptr);
  if (IniFile::Parse(file.Text()).Get(section, key, &got)) abort();
  return 0;
}
