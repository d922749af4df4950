// The registry editor's text files (".reg", "Windows Registry Editor Version 5.00"): what an
// administrator exports, edits and imports. A file is read from UTF-16 LE with its byte-order
// mark or from UTF-8 (with or without one), and written as UTF-16 LE with the mark and CRLF line
// ends, as the platform's own tools write it.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\Example]        a key (made when missing)
//   "Text"="a \"quoted\" \\ text"              REG_SZ; \" and \\ are the only escapes
//   @="the key's default value"
//   "Number"=dword:00000bb8                     REG_DWORD, hexadecimal
//   "Bytes"=hex:01,02,ff                        REG_BINARY; a line may end in "\" to go on
//   "List"=hex(7):61,00,00,00,00,00             any other type by its number, the data's bytes
//   "Old"=-                                     deletes the value
//   [-HKEY_LOCAL_MACHINE\SYSTEM\Gone]           deletes the key with its subkeys
//   ; a comment
//
// A file is read whole before anything is applied, so a file with a fault changes nothing; the
// fault is reported with its line number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_reg {

struct RegFileValue {
  std::u16string name;  // empty: the key's default value ("@")
  bool remove = false;  // "name"=-
  DWORD type = 0;
  std::vector<uint8_t> data;  // as the registry stores it (REG_SZ: UTF-16 LE with its terminator)

  bool operator==(const RegFileValue& o) const {
    return name == o.name && remove == o.remove && type == o.type && data == o.data;
  }
};

struct RegFileKey {
  std::u16string path;  // full name, root included: HKEY_LOCAL_MACHINE\SYSTEM\...
  bool remove = false;  // [-path]
  std::vector<RegFileValue> values;

  bool operator==(const RegFileKey& o) const { return path == o.path && remove == o.remove && values == o.values; }
};

struct RegFile {
  std::vector<RegFileKey> keys;
  bool operator==(const RegFile& o) const { return keys == o.keys; }
};

// Reads a whole file. False with "line N: what is wrong" in *error when it is not a file of
// this format; *out is then left empty.
bool ParseRegFile(const uint8_t* data, size_t size, RegFile* out, std::string* error);

// The file's bytes: UTF-16 LE with its mark. False, with the reason in *error, for a key or value
// name the format cannot hold (a line break in it).
bool WriteRegFile(const RegFile& file, std::vector<uint8_t>* out, std::string* error);

}  // namespace vemto_reg
