// The "CompressionString" text of a control-channel codec record, as tunnel settings carry it.
#pragma once

#include "base/cstring.h"

class UCodecsInfo;

// The keywords of the record's present members, in the order adaptive, null, LZO, bzip2, each
// but the bzip2 keyword followed by a comma, so the text may end with a comma. Members count
// by presence; Deflate has no keyword. Never fails.
CString makeCompressionString(const UCodecsInfo& record);
