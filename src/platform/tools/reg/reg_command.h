// vemto-reg: the platform's registry console tool, with its command shape:
//
//   query  KeyName [/v ValueName | /ve] [/s] [/reg:32 | /reg:64]
//   add    KeyName [/v ValueName | /ve] [/t REG_SZ|REG_DWORD|REG_MULTI_SZ|REG_BINARY] [/s Separator]
//          [/d Data] [/f] [/reg:32 | /reg:64]
//   delete KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]
//   export KeyName FileName [/y] [/reg:32 | /reg:64]
//   import FileName [/reg:32 | /reg:64]
//
// It works through the registry functions with the caller's own rights: what an account may not
// write is refused with the registry's "Access is denied." Without a view switch it sees the
// registry as the programs do (the 32-bit view of HKLM\SOFTWARE).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/tools/reg/reg_file.h"
#include "platform/tools/reg/reg_names.h"

namespace vemto_reg {

// One command; its arguments without the program name. Questions (overwrite? delete?) are read
// from `in` unless /f (or /y) answers them. Exit code 0 when done, 1 when not.
int RunRegCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The key, its values and every key below it, parents before children. 0 or the registry's error.
LONG ExportKey(const RootKey& root, const std::u16string& sub, REGSAM view, RegFile* file);

// Applies a file: keys made, values set, "-" values and [-keys] deleted (what is already gone
// counts as deleted). 0, or the registry's error with the key it concerns in *where.
LONG ImportRegFile(const RegFile& file, REGSAM view, std::u16string* where);

}  // namespace vemto_reg
