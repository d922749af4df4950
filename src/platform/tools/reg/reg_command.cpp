/*
 * Implements a command-line registry tool with the commands query, add, delete, export and import.
 * Run turns the arguments into an Arguments record, then hands it to one command method. Each
 * method opens its keys through an HKeyCloser, writes results to out_, errors to err_, and reads
 * yes/no answers from in_. Export collects a key tree into a RegFile through ExportKey and
 * serializes it; import parses a file and applies it through ImportRegFile. Every path returns 0
 * on success and 1 otherwise.
 */
#include "platform/tools/reg/reg_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/errors.h"
#include "platform/errortext.h"
#include "platform/utf.h"

namespace vemto_reg {

namespace {

// Written to the output stream for /? and friends, and to the error stream, with status 1, when no
// arguments are given.
const char kUsage[] =
    "vemto-reg: reads and writes the registry with the caller's own rights.\n"
    "  vemto-reg query  KeyName [/v ValueName | /ve] [/s] [/reg:32 | /reg:64]\n"
    "  vemto-reg add    KeyName [/v ValueName | /ve] [/t REG_SZ|REG_DWORD|REG_MULTI_SZ|REG_BINARY]\n"
    "                   [/s Separator] [/d Data] [/f] [/reg:32 | /reg:64]\n"
    "  vemto-reg delete KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
    "  vemto-reg export KeyName FileName [/y] [/reg:32 | /reg:64]\n"
    "  vemto-reg import FileName [/reg:32 | /reg:64]\n"
    "KeyName: HKLM, HKCU, HKCR or HKU (or their long names), then \\ and the path below it.\n"
    "/v the value, /ve the key's default value, /va all its values; /t the type (REG_SZ unless\n"
    "given); /d the data: a REG_DWORD in decimal or 0x hexadecimal, a REG_BINARY in hexadecimal\n"
    "digits, the strings of a REG_MULTI_SZ separated by \\0 (or by /s); /s with query lists every\n"
    "key below; /f and /y answer yes to the question whether to overwrite or delete.\n"
    "/reg:32 and /reg:64 pick the registry view of HKLM\\SOFTWARE; without them the tool sees it as\n"
    "the programs do (the 32-bit view).\n"
    "Files: .reg text (\"Windows Registry Editor Version 5.00\"), read as UTF-16 LE with its byte\n"
    "order mark or as UTF-8, written as UTF-16 LE.\n"
    "Exit status: 0 when done, 1 when not.\n";

// Reported whenever opening or querying returns ERROR_FILE_NOT_FOUND.
const char kNotFound[] = "The system was unable to find the specified registry key or value.";

// The explicit size is passed, so the whole string converts, including any embedded zero units.
std::string Narrow(const std::u16string& s) { return vemto_platform::Utf16ToUtf8(s.c_str(), s.size()); }
std::u16string Wide(const std::string& s) { return vemto_platform::Utf8ToUtf16(s.c_str(), s.size()); }

// The system message is read into a 512-unit buffer and its trailing CR/LF is cut off. When no
// text comes back the result is "error N", e.g. "error 5".
std::string SystemText(LONG code) {
  WCHAR text[512] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, 512, nullptr);
  while (n > 0 && (text[n - 1] == u'\n' || text[n - 1] == u'\r')) --n;
  if (n == 0) return "error " + std::to_string(code);
  return vemto_platform::Utf16ToUtf8(text, n);
}

// ASCII comparison without regard to case; lengths are compared first, so "v" does not match "ve".
bool SameNoCase(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Owns one HKEY and closes it when destroyed, if set. Copying is deleted, so two closers cannot
// close the same key.
class HKeyCloser {
 public:
  explicit HKeyCloser(HKEY key = nullptr) : key_(key) {}
  ~HKeyCloser() {
    if (key_) RegCloseKey(key_);
  }
  HKeyCloser(const HKeyCloser&) = delete;
  HKeyCloser& operator=(const HKeyCloser&) = delete;
  // Lets an opening call write the new handle straight into the closer; each call site here passes
  // a closer that is still empty.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// A value's data as reg's query shows it.
std::string Shown(DWORD type, const std::vector<uint8_t>& data) {
  // Reads little-endian UTF-16 units from the byte offset up to a zero unit or the end, and sets
  // *end just past that zero. For example bytes 61 00 00 00 from 0 give "a" and end = 4; an odd
  // last byte is ignored.
  auto textAt = [&](size_t from, size_t* end) {
    std::u16string s;
    size_t i = from;
    for (; i + 1 < data.size(); i += 2) {
      const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (c == 0) break;
      s.push_back(c);
    }
    *end = i + 2;
    return Narrow(s);
  };
  char number[32];
  size_t end = 0;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return textAt(0, &end);
    // Items are joined by the two characters backslash and zero, and the first empty item ends the
    // list. For example "a\0b\0\0" as UTF-16 shows as a\0b.
    case REG_MULTI_SZ: {
      std::string shown;
      for (size_t at = 0; at + 1 < data.size();) {
        const std::string item = textAt(at, &end);
        if (item.empty()) break;
        if (at != 0) shown += "\\0";
        shown += item;
        at = end;
      }
      return shown;
    }
    case REG_DWORD:
      // Only exactly 4 bytes are read as a number; other sizes fall through to the hex dump. Bytes
      // 01 00 00 00 show as 0x1.
      if (data.size() != 4) break;
      snprintf(number, sizeof number, "0x%x",
               static_cast<unsigned>(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24)));
      return number;
    case REG_QWORD: {
      if (data.size() != 8) break;
      unsigned long long q = 0;
      // Built from the last byte down, so byte 0 ends up lowest (little-endian).
      for (int i = 7; i >= 0; --i) q = (q << 8) | data[static_cast<size_t>(i)];
      snprintf(number, sizeof number, "0x%llx", q);
      return number;
    }
    default:
      break;
  }
  // The fallback for other types and wrong sizes: two upper-case hex digits per byte, e.g. {0xAB,
  // 0x01} gives "AB01"; empty data gives "".
  std::string hex;
  for (uint8_t b : data) {
    snprintf(number, sizeof number, "%02X", b);
    hex += number;
  }
  return hex;
}

std::string TypeName(DWORD type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  // The table is indexed by type number, so its order must follow the REG_ values 0 to 11; other
  // types print in hex.
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  char number[16];
  snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(type));
  return number;
}

// Every value of an open key, in the order the registry keeps them.
LONG ReadValues(HKEY key, std::vector<RegFileValue>* values) {
  // The name buffer is 16384 units. Each value is fetched in two steps: the enumeration gives
  // name, type and size, then a query by name fills the data. Type and size are taken again from
  // the second call. The first error ends the walk.
  std::vector<WCHAR> name(16384);
  for (DWORD index = 0;; ++index) {
    // Reset on every pass because the enumeration overwrites it with the length of the name read.
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0, size = 0;
    LONG rc = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    RegFileValue v;
    v.name.assign(name.data(), nameLength);
    v.type = type;
    v.data.resize(size);
    // A null data pointer is passed when the size is 0.
    rc = RegQueryValueExW(key, v.name.c_str(), nullptr, &type, v.data.empty() ? nullptr : v.data.data(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    v.type = type;
    v.data.resize(size);
    values->push_back(std::move(v));
  }
}

// Collects the names of the direct children only; the 512-unit buffer length is reset on every
// pass.
LONG SubkeyNames(HKEY key, std::vector<std::u16string>* names) {
  std::vector<WCHAR> name(512);
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(name.size());
    const LONG rc = RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    names->emplace_back(name.data(), length);
  }
}

// access carries the view flag as well, so every open honours /reg:32 and /reg:64.
LONG OpenKey(const RootKey& root, const std::u16string& sub, REGSAM access, HKeyCloser* key) {
  return RegOpenKeyExW(root.handle, sub.c_str(), 0, access, key->out());
}

std::u16string Child(const std::u16string& sub, const std::u16string& name) {
  // A key at the root has an empty sub, which yields the name alone, without a leading backslash.
  return sub.empty() ? name : sub + u"\\" + name;
}

// Deletes a key after every key below it; 0 when it is gone (or was never there).
LONG DeleteTree(const RootKey& root, const std::u16string& sub, REGSAM view) {
  {
    // The block closes this handle before the key itself is deleted.
    HKeyCloser key;
    const LONG rc = OpenKey(root, sub, KEY_READ | view, &key);
    // A missing key counts as deleted, so a child that vanishes between listing and deleting stops
    // nothing.
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<std::u16string> children;
    const LONG listed = SubkeyNames(key.get(), &children);
    if (listed != ERROR_SUCCESS) return listed;
    for (const std::u16string& child : children) {
      const LONG deleted = DeleteTree(root, Child(sub, child), view);
      if (deleted != ERROR_SUCCESS) return deleted;
    }
  }
  // Reached only after every child, depth first, has been removed.
  return RegDeleteKeyExW(root.handle, sub.c_str(), view, 0);
}

// Reads the whole file as bytes; false when it cannot be opened or a read error sets the bad bit.
bool ReadFile(const std::string& path, std::vector<uint8_t>* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The command line of one command: its words and its switches.
struct Arguments {
  // Every argument that is not a recognised switch, in command-line order.
  std::vector<std::string> words;
  bool hasValue = false, defaultValue = false, allValues = false, force = false, recurse = false;
  // The default separator is the two characters backslash and zero, not a NUL byte.
  std::string valueName, type = "REG_SZ", data, separator = "\\0";
  bool hasData = false, hasType = false, hasSeparator = false;
  // 0 means neither /reg:32 nor /reg:64 was given; the last of them given wins.
  REGSAM view = 0;
};

class Command {
 public:
  Command(std::istream& in, std::ostream& out, std::ostream& err) : in_(in), out_(out), err_(err) {}

  int Run(const std::vector<std::string>& args) {
    // No arguments is an error (status 1); asking for help is not.
    if (args.empty() || args[0] == "/?" || args[0] == "-?" || args[0] == "--help") {
      (args.empty() ? err_ : out_) << kUsage;
      return args.empty() ? 1 : 0;
    }
    const std::string& name = args[0];
    Arguments a;
    // Computed before parsing because /s means a separator for add and "recurse" for the other
    // commands.
    const bool isAdd = SameNoCase(name, "add");
    if (!Parse(args, isAdd, &a)) return 1;
    if (SameNoCase(name, "query")) return Query(a);
    if (isAdd) return Add(a);
    if (SameNoCase(name, "delete")) return Delete(a);
    if (SameNoCase(name, "export")) return Export(a);
    if (SameNoCase(name, "import")) return Import(a);
    // Unknown command names are parsed first, so a switch error is reported before this message.
    return Syntax("no command " + name + "; the commands are query, add, delete, export and import");
  }

 private:
  // Both return 1, so callers can return them directly; "== 0" turns them into false where a bool
  // is wanted.
  int Syntax(const std::string& what) {
    err_ << "ERROR: Invalid syntax. " << what << "\nType \"vemto-reg /?\" for usage.\n";
    return 1;
  }
  int Error(const std::string& what) {
    err_ << "ERROR: " << what << "\n";
    return 1;
  }
  int Done() {
    out_ << "The operation completed successfully.\n";
    return 0;
  }

  bool Parse(const std::vector<std::string>& args, bool isAdd, Arguments* a) {
    // A switch starts with / or - and has at least two characters, so a lone "/" or "-" is a word.
    // A switch given twice keeps the later value.
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& s = args[i];
      auto valueOf = [&](std::string* into, bool* seen) {
        // The switch needs the next argument; when none is left this is a syntax error.
        if (i + 1 >= args.size()) return Syntax(s + " needs a value") == 0;
        *into = args[++i];
        if (seen) *seen = true;
        return true;
      };
      const bool isSwitch = s.size() >= 2 && (s[0] == '/' || s[0] == '-');
      const std::string sw = isSwitch ? s.substr(1) : std::string();
      if (isSwitch && SameNoCase(sw, "v")) {
        if (!valueOf(&a->valueName, &a->hasValue)) return false;
      } else if (isSwitch && SameNoCase(sw, "ve")) {
        a->defaultValue = true;
      } else if (isSwitch && SameNoCase(sw, "va")) {
        a->allValues = true;
      } else if (isSwitch && SameNoCase(sw, "t")) {
        if (!valueOf(&a->type, &a->hasType)) return false;
      } else if (isSwitch && SameNoCase(sw, "d")) {
        if (!valueOf(&a->data, &a->hasData)) return false;
      } else if (isSwitch && SameNoCase(sw, "s")) {
        if (isAdd) {
          if (!valueOf(&a->separator, &a->hasSeparator)) return false;
        } else {
          a->recurse = true;
        }
      } else if (isSwitch && (SameNoCase(sw, "f") || SameNoCase(sw, "y"))) {
        a->force = true;
      } else if (isSwitch && SameNoCase(sw, "reg:32")) {
        a->view = KEY_WOW64_32KEY;
      } else if (isSwitch && SameNoCase(sw, "reg:64")) {
        a->view = KEY_WOW64_64KEY;
      } else {
        // Anything else is a word: a key, or a file (which may well start with "/").
        a->words.push_back(s);
      }
    }
    // The bools add up as integers: /v x together with /ve gives 2 and fails.
    if (a->hasValue + a->defaultValue + a->allValues > 1) return Syntax("give one of /v, /ve and /va") == 0;
    return true;
  }

  bool Key(const Arguments& a, RootKey* root, std::u16string* sub) {
    if (a.words.empty()) return Syntax("a key name is missing") == 0;
    // SplitKeyName splits the first word into the root handle and the path below it.
    if (!SplitKeyName(Wide(a.words[0]), root, sub))
      return Syntax("the key name must begin with HKLM, HKCU, HKCR or HKU: " + a.words[0]) == 0;
    return true;
  }

  bool Words(const Arguments& a, size_t n) {
    if (a.words.size() == n) return true;
    // The count must match exactly; e.g. query with two words reports the second as "an argument
    // too many".
    return Syntax(a.words.size() < n ? "too few arguments" : "an argument too many: " + a.words[n]) == 0;
  }

  bool Confirm(const std::string& question) {
    out_ << question << " (Yes/No)? " << std::flush;
    std::string answer;
    // End of input counts as an empty answer, and so as no.
    if (!std::getline(in_, answer)) answer.clear();
    out_ << "\n";
    return SameNoCase(answer, "y") || SameNoCase(answer, "yes");
  }

  // An empty name addresses the key's default value; this is also what /ve uses.
  std::u16string ValueName(const Arguments& a) { return a.hasValue ? Wide(a.valueName) : std::u16string(); }

  void PrintValue(const RegFileValue& v) {
    out_ << "    " << (v.name.empty() ? "(Default)" : Narrow(v.name)) << "    " << TypeName(v.type) << "    "
         << Shown(v.type, v.data) << "\n";
  }

  // Values and child names are read before anything is printed, so a read error leaves no
  // half-printed header for this key. With recurse each child prints as a full block; without it
  // only the child's name is listed.
  LONG PrintKey(const RootKey& root, const std::u16string& sub, REGSAM view, bool recurse) {
    HKeyCloser key;
    LONG rc = OpenKey(root, sub, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<RegFileValue> values;
    std::vector<std::u16string> children;
    if ((rc = ReadValues(key.get(), &values)) != ERROR_SUCCESS) return rc;
    if ((rc = SubkeyNames(key.get(), &children)) != ERROR_SUCCESS) return rc;
    out_ << Narrow(JoinKeyName(root, sub)) << "\n";
    for (const RegFileValue& v : values) PrintValue(v);
    out_ << "\n";
    for (const std::u16string& child : children) {
      if (recurse) {
        if ((rc = PrintKey(root, Child(sub, child), view, true)) != ERROR_SUCCESS) return rc;
      } else {
        out_ << Narrow(JoinKeyName(root, Child(sub, child))) << "\n";
      }
    }
    return ERROR_SUCCESS;
  }

  int Query(const Arguments& a) {
    RootKey root;
    std::u16string sub;
    if (!Key(a, &root, &sub) || !Words(a, 1)) return 1;
    // Without /v or /ve the key is listed. The probe open tells a missing key (kNotFound) apart
    // from other failures before anything is printed.
    if (!a.hasValue && !a.defaultValue) {
      HKeyCloser probe;
      LONG rc = OpenKey(root, sub, KEY_READ | a.view, &probe);
      if (rc == ERROR_SUCCESS) {
        out_ << "\n";
        rc = PrintKey(root, sub, a.view, a.recurse);
      }
      if (rc == ERROR_FILE_NOT_FOUND) return Error(kNotFound);
      return rc == ERROR_SUCCESS ? 0 : Error(SystemText(rc));
    }
    HKeyCloser key;
    LONG rc = OpenKey(root, sub, KEY_QUERY_VALUE | a.view, &key);
    RegFileValue v;
    v.name = ValueName(a);
    DWORD size = 0;
    // The first query only asks the size; the second fills data, and the vector is cut to the size
    // that call reports.
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(key.get(), v.name.c_str(), nullptr, &v.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      v.data.resize(size);
      rc = RegQueryValueExW(key.get(), v.name.c_str(), nullptr, &v.type, v.data.empty() ? nullptr : v.data.data(), &size);
      v.data.resize(size);
    }
    if (rc == ERROR_FILE_NOT_FOUND) return Error(kNotFound);
    if (rc != ERROR_SUCCESS) return Error(SystemText(rc));
    out_ << "\n" << Narrow(JoinKeyName(root, sub)) << "\n";
    PrintValue(v);
    out_ << "\n";
    return 0;
  }

  // The bytes /t and /d give; false (reported) when /d does not fit the type.
  bool AddData(const Arguments& a, DWORD* type, std::vector<uint8_t>* data) {
    // Appends UTF-16 LE and a two-byte zero terminator: "ab" becomes 61 00 62 00 00 00.
    auto appendText = [&](const std::u16string& s) {
      for (char16_t c : s) {
        data->push_back(static_cast<uint8_t>(c & 0xFF));
        data->push_back(static_cast<uint8_t>(c >> 8));
      }
      data->push_back(0);
      data->push_back(0);
    };
    if (SameNoCase(a.type, "REG_SZ")) {
      *type = REG_SZ;
      appendText(Wide(a.data));
    } else if (SameNoCase(a.type, "REG_DWORD")) {
      *type = REG_DWORD;
      const std::string& d = a.data;
      // A 0x prefix needs at least one digit after it; "0x" alone is judged as decimal and
      // refused. An empty value or a stray character gives ~0ull, which fails the range check. For
      // example "0x1F" stores 1F 00 00 00.
      const bool hex = d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X');
      const std::string digits = hex ? d.substr(2) : d;
      const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
      errno = 0;
      char* end = nullptr;
      const unsigned long long n = digits.empty() || digits.find_first_not_of(allowed) != std::string::npos
                                       ? ~0ull
                                       : strtoull(digits.c_str(), &end, hex ? 16 : 10);
      // errno catches an overflow inside strtoull; n catches values above 32 bits, e.g.
      // 4294967296.
      if (n > 0xFFFFFFFFull || errno != 0)
        return Syntax("/d of a REG_DWORD is a number from 0 to 4294967295, or 0x0 to 0xffffffff") == 0;
      for (int i = 0; i < 4; ++i) data->push_back(static_cast<uint8_t>(n >> (8 * i)));
    } else if (SameNoCase(a.type, "REG_MULTI_SZ")) {
      *type = REG_MULTI_SZ;
      // An empty /d stores only the final two zero bytes. Otherwise /d is split on the separator,
      // e.g. "a\0b" gives the items a and b. An empty item, as from a trailing separator, is
      // refused.
      if (a.separator.empty()) return Syntax("the separator /s is empty") == 0;
      const std::u16string all = Wide(a.data), sep = Wide(a.separator);
      if (!all.empty()) {
        for (size_t at = 0;;) {
          const size_t next = all.find(sep, at);
          const std::u16string item = all.substr(at, next == std::u16string::npos ? std::u16string::npos : next - at);
          if (item.empty()) return Syntax("a REG_MULTI_SZ holds no empty string") == 0;
          appendText(item);
          if (next == std::u16string::npos) break;
          at = next + sep.size();
        }
      }
      data->push_back(0);
      data->push_back(0);
    } else if (SameNoCase(a.type, "REG_BINARY")) {
      *type = REG_BINARY;
      const std::string& d = a.data;
      // Needs an even number of hex digits; an empty /d stores no bytes.
      if (d.size() % 2 != 0 || d.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return Syntax("/d of a REG_BINARY is hexadecimal digits, two for each byte") == 0;
      for (size_t i = 0; i < d.size(); i += 2) data->push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
    } else {
      return Syntax("/t takes REG_SZ, REG_DWORD, REG_MULTI_SZ or REG_BINARY, not " + a.type) == 0;
    }
    return true;
  }

  int Add(const Arguments& a) {
    RootKey root;
    std::u16string sub;
    if (!Key(a, &root, &sub) || !Words(a, 1)) return 1;
    if (a.allValues) return Syntax("/va is for delete");
    // /d is checked before the key is created, so a bad /d leaves the registry untouched. Without
    // /v or /ve the command only makes sure the key exists.
    const bool value = a.hasValue || a.defaultValue;
    if (!value && (a.hasData || a.hasType)) return Syntax("/t and /d need /v or /ve");
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (value && !AddData(a, &type, &data)) return 1;
    HKeyCloser key;
    LONG rc = RegCreateKeyExW(root.handle, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | KEY_QUERY_VALUE | a.view, nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return Error(SystemText(rc));
    if (!value) return Done();
    const std::u16string name = ValueName(a);
    // Asks before overwriting an existing value unless /f was given; a refusal gives status 1.
    if (!a.force && RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !Confirm("Value " + (name.empty() ? std::string("(Default)") : Narrow(name)) + " exists, overwrite")) {
      out_ << "The operation was cancelled.\n";
      return 1;
    }
    rc = RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    return rc == ERROR_SUCCESS ? Done() : Error(SystemText(rc));
  }

  int Delete(const Arguments& a) {
    RootKey root;
    std::u16string sub;
    if (!Key(a, &root, &sub) || !Words(a, 1)) return 1;
    const std::string keyName = Narrow(JoinKeyName(root, sub));
    if (!a.hasValue && !a.defaultValue && !a.allValues) {
      // An empty path means a bare root key, which is refused before anything is opened.
      if (sub.empty()) return Error("a root key cannot be deleted");
      HKeyCloser probe;
      const LONG found = OpenKey(root, sub, KEY_READ | a.view, &probe);
      if (found == ERROR_FILE_NOT_FOUND) return Error(kNotFound);
      // Asks before removing the key and everything below it, unless /f was given.
      if (!a.force && !Confirm("Permanently delete the registry key " + keyName)) {
        out_ << "The operation was cancelled.\n";
        return 1;
      }
      const LONG rc = DeleteTree(root, sub, a.view);
      return rc == ERROR_SUCCESS ? Done() : Error(SystemText(rc));
    }
    HKeyCloser key;
    LONG rc = OpenKey(root, sub, KEY_READ | KEY_SET_VALUE | a.view, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return Error(kNotFound);
    if (rc != ERROR_SUCCESS) return Error(SystemText(rc));
    std::vector<std::u16string> names;
    // With /va every name is read first and deleted afterwards, so the deletions do not disturb
    // the enumeration.
    if (a.allValues) {
      std::vector<RegFileValue> values;
      if ((rc = ReadValues(key.get(), &values)) != ERROR_SUCCESS) return Error(SystemText(rc));
      for (const RegFileValue& v : values) names.push_back(v.name);
    } else {
      names.push_back(ValueName(a));
      // A single value must exist before the question is asked; a missing one reports kNotFound.
      if (RegQueryValueExW(key.get(), names[0].c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND)
        return Error(kNotFound);
    }
    const std::string what = a.allValues ? "all values under " + keyName
                                         : "the registry value " + (names[0].empty() ? "(Default)" : Narrow(names[0]));
    if (!a.force && !Confirm("Delete " + what)) {
      out_ << "The operation was cancelled.\n";
      return 1;
    }
    for (const std::u16string& name : names)
      if ((rc = RegDeleteValueW(key.get(), name.c_str())) != ERROR_SUCCESS) return Error(SystemText(rc));
    return Done();
  }

  int Export(const Arguments& a) {
    RootKey root;
    std::u16string sub;
    if (!Key(a, &root, &sub) || !Words(a, 2)) return 1;
    const std::string& path = a.words[1];
    RegFile file;
    // The whole tree is read and serialized before the overwrite question, so a missing key fails
    // without prompting.
    LONG rc = ExportKey(root, sub, a.view, &file);
    if (rc == ERROR_FILE_NOT_FOUND) return Error(kNotFound);
    if (rc != ERROR_SUCCESS) return Error(SystemText(rc));
    std::vector<uint8_t> bytes;
    std::string why;
    if (!WriteRegFile(file, &bytes, &why)) return Error(why);
    struct stat st;
    if (!a.force && stat(path.c_str(), &st) == 0 && !Confirm("File " + path + " already exists. Overwrite")) {
      out_ << "The operation was cancelled.\n";
      return 1;
    }
    // The file may hold protected secrets: readable by its writer only unless it exists already.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error(path + ": " + strerror(errno));
    size_t written = 0;
    // Retries after EINTR and continues after partial writes; a write of 0 bytes or an error stops
    // the loop.
    while (written < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    const bool ok = written == bytes.size() && close(fd) == 0;
    if (!ok) return Error(path + ": could not be written");
    return Done();
  }

  int Import(const Arguments& a) {
    // The file is the only word; import takes no key name because the keys come from the file.
    if (a.words.size() != 1) return Syntax("import takes one file name");
    const std::string& path = a.words[0];
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, &bytes)) return Error(path + ": " + strerror(errno));
    RegFile file;
    std::string why;
    // Parse errors are reported after the file name.
    if (!ParseRegFile(bytes.data(), bytes.size(), &file, &why)) return Error(path + ", " + why);
    std::u16string where;
    const LONG rc = ImportRegFile(file, a.view, &where);
    // where names the key, or the value, that failed.
    if (rc != ERROR_SUCCESS) return Error(Narrow(where) + ": " + SystemText(rc));
    return Done();
  }

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

// Adds the key's entry before those of its children, so a parent always comes before everything
// below it. All child names are listed before the descent, and the first error stops with the file
// partly filled.
LONG ExportKey(const RootKey& root, const std::u16string& sub, REGSAM view, RegFile* file) {
  HKeyCloser key;
  LONG rc = OpenKey(root, sub, KEY_READ | view, &key);
  if (rc != ERROR_SUCCESS) return rc;
  RegFileKey entry;
  entry.path = JoinKeyName(root, sub);
  if ((rc = ReadValues(key.get(), &entry.values)) != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> children;
  if ((rc = SubkeyNames(key.get(), &children)) != ERROR_SUCCESS) return rc;
  file->keys.push_back(std::move(entry));
  for (const std::u16string& child : children)
    if ((rc = ExportKey(root, Child(sub, child), view, file)) != ERROR_SUCCESS) return rc;
  return ERROR_SUCCESS;
}

// Applies the keys in file order. A removal entry deletes the whole tree; other entries create the
// key, then set or delete each value. The first failure stops the run, leaving earlier changes in
// place, and *where names the key, or key\value with @ for the default value.
LONG ImportRegFile(const RegFile& file, REGSAM view, std::u16string* where) {
  for (const RegFileKey& k : file.keys) {
    *where = k.path;
    RootKey root;
    std::u16string sub;
    if (!SplitKeyName(k.path, &root, &sub)) return ERROR_INVALID_PARAMETER;
    if (k.remove) {
      const LONG rc = DeleteTree(root, sub, view);
      if (rc != ERROR_SUCCESS) return rc;
      continue;
    }
    HKeyCloser key;
    LONG rc = RegCreateKeyExW(root.handle, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | view, nullptr,
                              key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    for (const RegFileValue& v : k.values) {
      if (v.remove) {
        rc = RegDeleteValueW(key.get(), v.name.c_str());
        // Removing a value that is not there is not an error.
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
      } else {
        rc = RegSetValueExW(key.get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
      }
      if (rc != ERROR_SUCCESS) {
        *where = k.path + u"\\" + (v.name.empty() ? u"@" : v.name);
        return rc;
      }
    }
  }
  return ERROR_SUCCESS;
}

// Runs one command line with the given streams and returns its exit status, 0 or 1.
int RunRegCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return Command(in, out, err).Run(args);
}

}  // namespace vemto_reg
