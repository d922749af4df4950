// The gateway's XML answers about a session's resources: the resource list (favourites) and the
// connection parameters of one resource, and the session parameters made of the latter.
//
// Every answer is refused as a parse error when its elements nest deeper than
// kMaxGatewayXmlDepth: the XML reader recurses once per level.
#pragma once

#include <cstddef>

#include "base/cstring.h"
#include "base/hash_table.h"

constexpr int kMaxGatewayXmlDepth = 64;

// The children of favorite/object as name=value items of list (names replaced ignoring case;
// text trimmed, inner white space runs made one blank). 0, or 1 after a parse error or without
// favorite/object (list unchanged).
int ParseFavoriteSettings(const CString& xml, UPropertyList& list);

// favName%d, favParams%d for each favorites/favorite and favCount, set into list. 0, or 1 after
// a parse error or without favorites (list unchanged).
int ParseFavorite(const char* bytes, size_t length, UPropertyList& list);

// The session parameters of the settings ParseFavoriteSettings read: suffixes "_0" and "0"
// dropped, GzipDeflate "yes" as NegotiateGZIPCompression, hdlc_framing as fastpppmode, "," and
// ";" as blanks, IPv4 "1" and IPv6 "0" when absent.
UPropertyList NormalizeConnectionParams(const UPropertyList& settings);
