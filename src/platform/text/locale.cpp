/*
 * Answers locale queries from the POSIX locale variables. ParseName turns text such as
 * "en_US.UTF-8" into a lower-case language and an upper-case country. The user default reads
 * LC_ALL, LC_MESSAGES and then LANG, the system default reads only LANG, and both fall back to
 * en/US. LANGIDs map to and from names through the kKnown table, and a pair that is not in the
 * table gives LOCALE_CUSTOM_UNSPECIFIED. Both GetLocaleInfo forms first resolve names and then
 * share Answer. Answer serves only the ISO 639 and ISO 3166 names and reports the needed size when
 * it is asked with zero.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "platform/utf.h"

namespace {

struct LocaleNames {
  std::string language;  // ISO 639, lower case
  std::string country;   // ISO 3166, upper case; empty for a neutral locale
};

// Locales with a fixed identifier on the platform.
const struct {
  LANGID id;
  const char* language;
  const char* country;
} kKnown[] = {
    {0x0401, "ar", "SA"}, {0x0404, "zh", "TW"}, {0x0405, "cs", "CZ"}, {0x0406, "da", "DK"}, {0x0407, "de", "DE"},
    {0x0408, "el", "GR"}, {0x0409, "en", "US"}, {0x040B, "fi", "FI"}, {0x040C, "fr", "FR"}, {0x040D, "he", "IL"},
    {0x040E, "hu", "HU"}, {0x0410, "it", "IT"}, {0x0411, "ja", "JP"}, {0x0412, "ko", "KR"}, {0x0413, "nl", "NL"},
    {0x0414, "nb", "NO"}, {0x0415, "pl", "PL"}, {0x0416, "pt", "BR"}, {0x0419, "ru", "RU"}, {0x041D, "sv", "SE"},
    {0x041F, "tr", "TR"}, {0x0422, "uk", "UA"}, {0x0804, "zh", "CN"}, {0x0807, "de", "CH"}, {0x0809, "en", "GB"},
    {0x080A, "es", "MX"}, {0x080C, "fr", "BE"}, {0x0816, "pt", "PT"}, {0x0C07, "de", "AT"}, {0x0C09, "en", "AU"},
    {0x0C0A, "es", "ES"}, {0x0C0C, "fr", "CA"}, {0x1009, "en", "CA"}, {0x100C, "fr", "CH"},
};

bool AllLetters(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// "en_US.UTF-8@euro" or "en-US": language 2 or 3 letters, country 2 letters (or none).
bool ParseName(const std::string& text, LocaleNames* out) {
  // The codeset and the modifier go first: "en_US.UTF-8@euro" becomes "en_US", sep is 2, lang is
  // "en" and country is "US". With no '.' or '@', npos keeps the whole string.
  std::string s = text.substr(0, text.find_first_of(".@"));
  size_t sep = s.find_first_of("_-");
  std::string lang = s.substr(0, sep);
  std::string country = sep == std::string::npos ? std::string() : s.substr(sep + 1);
  // "C" and "POSIX" fail here because of their length or their letters, which is how
  // FromEnvironment falls back to the default.
  if (lang.size() < 2 || lang.size() > 3 || !AllLetters(lang)) return false;
  if (!country.empty() && (country.size() != 2 || !AllLetters(country))) return false;
  // Flipping bit 0x20 changes case correctly only because AllLetters has admitted ASCII letters
  // alone: 'D'|0x20 is 'd', and 'e'&~0x20 is 'E'.
  for (auto& c : lang) c = static_cast<char>(c | 0x20);
  for (auto& c : country) c = static_cast<char>(c & ~0x20);
  out->language = lang;
  out->country = country;
  return true;
}

LocaleNames FromEnvironment(bool user) {
  static const char* const kUserVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  static const char* const kSystemVars[] = {"LANG"};
  const char* const* vars = user ? kUserVars : kSystemVars;
  // The counts must match the sizes of kUserVars (3) and kSystemVars (1).
  size_t count = user ? 3 : 1;
  for (size_t i = 0; i < count; ++i) {
    const char* v = getenv(vars[i]);
    if (!v || !*v) continue;
    LocaleNames names;
    if (ParseName(v, &names)) return names;
    break;  // the first one set decides; "C", "POSIX" and the like mean the default
  }
  return {"en", "US"};
}

// The first exact match wins. A neutral "de" with an empty country or an unlisted "gsw"/"CH" gives
// LOCALE_CUSTOM_UNSPECIFIED.
LANGID IdOf(const LocaleNames& n) {
  for (const auto& k : kKnown)
    if (n.language == k.language && n.country == k.country) return k.id;
  return LOCALE_CUSTOM_UNSPECIFIED;
}

int Answer(const LocaleNames& n, LCTYPE type, LPWSTR out, int cch) {
  // A null buffer with a count of zero passes, because that is the size query.
  if (cch < 0 || (cch > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string* text = nullptr;
  if (type == LOCALE_SISO639LANGNAME) text = &n.language;
  else if (type == LOCALE_SISO3166CTRYNAME) text = &n.country;
  if (!text) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (text->empty()) {  // a neutral locale has no country
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The count includes the terminator, so "sv" needs 3.
  int needed = static_cast<int>(text->size()) + 1;
  if (cch == 0) return needed;
  if (cch < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Widening each char is enough because every name here is made of ASCII letters.
  for (size_t i = 0; i < text->size(); ++i) out[i] = static_cast<WCHAR>((*text)[i]);
  out[text->size()] = 0;
  return needed;
}

}  // namespace

LANGID GetUserDefaultUILanguage() { return IdOf(FromEnvironment(true)); }

LANGID GetSystemDefaultUILanguage() { return IdOf(FromEnvironment(false)); }

int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
  LocaleNames names;
  // 0x0407 and 0x10407 both resolve to "de"/"DE".
  LCID id = Locale & 0xFFFF;  // the sort part does not change the names
  // LOCALE_CUSTOM_UNSPECIFIED reads the environment again, so an unlisted user language such as
  // "gsw" still answers with its names.
  if (id == LOCALE_USER_DEFAULT || id == 0 || id == LOCALE_CUSTOM_UNSPECIFIED) {
    names = FromEnvironment(true);
  } else if (id == LOCALE_SYSTEM_DEFAULT) {
    names = FromEnvironment(false);
  } else {
    bool found = false;
    for (const auto& k : kKnown)
      if (k.id == id) {
        names = {k.language, k.country};
        found = true;
      }
    if (!found) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  return Answer(names, LCType, lpLCData, cchData);
}

int GetLocaleInfoEx(LPCWSTR lpLocaleName, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
  LocaleNames names;
  if (!lpLocaleName) {
    names = FromEnvironment(true);
  } else if (std::u16string(lpLocaleName) == LOCALE_NAME_SYSTEM_DEFAULT) {
    names = FromEnvironment(false);
  } else if (!ParseName(vemto_platform::Utf16ToUtf8(lpLocaleName), &names) ||
             vemto_platform::WStrLen(lpLocaleName) >= LOCALE_NAME_MAX_LENGTH) {
    // This is reached for names that ParseName rejects and for names of LOCALE_NAME_MAX_LENGTH
    // units or more. A long codeset or modifier suffix can make such a name while it still parses.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Answer(names, LCType, lpLCData, cchData);
}
