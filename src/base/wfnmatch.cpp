#include "base/wfnmatch.h"

namespace {

const int kMatch = 0;
const int kNoMatch = 1;
// The rest of the pattern after a "*" matched no tail of the string: no earlier "*" can help
// either (every tail it could hand on was tried), so the whole match ends. This keeps patterns
// like "*a*a*a*b" linear per star instead of exponential.
const int kNoMatchAnywhere = 2;

inline WCHAR Fold(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

inline const WCHAR* FindChar(const WCHAR* s, WCHAR c) {
  for (; *s; ++s)
    if (*s == c) return s;
  return nullptr;
}

enum class Range { Match, NoMatch, NotASet };

// Matches one character against the set that starts after "["; on a match *next is past "]".
Range MatchSet(const WCHAR* p, WCHAR test, int flags, const WCHAR** next) {
  bool negate = *p == u'!' || *p == u'^';
  if (negate) ++p;
  if (flags & WFNM_CASEFOLD) test = Fold(test);
  bool ok = false;
  for (bool first = true;; first = false) {
    WCHAR c = *p++;
    if (c == u']' && !first) break;
    if (c == u'\\' && !(flags & WFNM_NOESCAPE)) c = *p++;
    if (c == 0) return Range::NotASet;
    if (c == u'/' && (flags & WFNM_PATHNAME)) return Range::NoMatch;
    if (flags & WFNM_CASEFOLD) c = Fold(c);
    WCHAR c2;
    if (*p == u'-' && (c2 = p[1]) != 0 && c2 != u']') {
      p += 2;
      if (c2 == u'\\' && !(flags & WFNM_NOESCAPE)) c2 = *p++;
      if (c2 == 0) return Range::NotASet;
      if (flags & WFNM_CASEFOLD) c2 = Fold(c2);
      if (c <= test && test <= c2) ok = true;
    } else if (c == test) {
      ok = true;
    }
  }
  if (ok == negate) return Range::NoMatch;
  *next = p;
  return Range::Match;
}

int Match(const WCHAR* pattern, const WCHAR* string, int flags) {
  const WCHAR* start = string;
  auto leadingPeriod = [&](const WCHAR* s) {
    return *s == u'.' && (flags & WFNM_PERIOD) &&
           (s == start || ((flags & WFNM_PATHNAME) && s[-1] == u'/'));
  };
  for (;;) {
    WCHAR c = *pattern++;
    switch (c) {
      case 0:
        if ((flags & WFNM_LEADING_DIR) && *string == u'/') return kMatch;
        return *string == 0 ? kMatch : kNoMatch;
      case u'?':
        if (*string == 0) return kNoMatch;
        if (*string == u'/' && (flags & WFNM_PATHNAME)) return kNoMatch;
        if (leadingPeriod(string)) return kNoMatch;
        ++string;
        continue;
      case u'*': {
        c = *pattern;
        while (c == u'*') c = *++pattern;
        if (leadingPeriod(string)) return kNoMatch;
        if (c == 0) {
          if (flags & WFNM_PATHNAME)
            return (flags & WFNM_LEADING_DIR) || !FindChar(string, u'/') ? kMatch : kNoMatch;
          return kMatch;
        }
        if (c == u'/' && (flags & WFNM_PATHNAME)) {
          string = FindChar(string, u'/');
          if (!string) return kNoMatch;
          continue;
        }
        for (WCHAR test; (test = *string) != 0; ++string) {
          int r = Match(pattern, string, flags & ~WFNM_PERIOD);
          if (r != kNoMatch) return r;
          // The star cannot pass "/", and neither can an earlier one (only a "/" of the
          // pattern matches it, at one place): no other start can do better either.
          if (test == u'/' && (flags & WFNM_PATHNAME)) return kNoMatchAnywhere;
        }
        return kNoMatchAnywhere;
      }
      case u'[': {
        if (*string == 0) return kNoMatch;
        if (*string == u'/' && (flags & WFNM_PATHNAME)) return kNoMatch;
        if (leadingPeriod(string)) return kNoMatch;
        const WCHAR* next = nullptr;
        Range r = MatchSet(pattern, *string, flags, &next);
        if (r == Range::NoMatch) return kNoMatch;
        if (r == Range::Match) {
          pattern = next;
          ++string;
          continue;
        }
        break;  // no closing "]": "[" is an ordinary character
      }
      case u'\\':
        if (!(flags & WFNM_NOESCAPE)) {
          c = *pattern++;
          if (c == 0) {  // a trailing backslash stands for itself
            c = u'\\';
            --pattern;
          }
        }
        break;
      default:
        break;
    }
    // An ordinary character.
    if (c != *string && !((flags & WFNM_CASEFOLD) && Fold(c) == Fold(*string))) return kNoMatch;
    ++string;
  }
}

}  // namespace

int wfnmatch(const WCHAR* pattern, const WCHAR* string, int flags) {
  if (!pattern || !string) return kNoMatch;
  return Match(pattern, string, flags) == kMatch ? kMatch : kNoMatch;
}
