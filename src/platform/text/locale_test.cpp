/*
 * Tests the environment-driven locale functions. For each case LocaleEnv sets LC_ALL, LC_MESSAGES
 * and LANG. It saves all three variables when it is built and restores or unsets them when it is
 * destroyed, so the process environment is left as it was found. The first test covers the
 * precedence between the variables, the "C" and "POSIX" fallbacks, and names with no table entry,
 * checked through both GetLocaleInfo forms. The second covers the size query, buffer limits and
 * refusals with their last errors.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/windows.h"

namespace {

// Sets the locale variables for one test and restores them after.
class LocaleEnv {
 public:
  LocaleEnv(const char* lcAll, const char* lcMessages, const char* lang) {
    for (int i = 0; i < 3; ++i) {
      const char* v = getenv(kNames[i]);
      saved_[i] = v ? v : "";
      // Recording whether the variable existed lets the destructor unset a variable that had been
      // absent, instead of leaving it set to "".
      had_[i] = v != nullptr;
    }
    Set("LC_ALL", lcAll);
    Set("LC_MESSAGES", lcMessages);
    Set("LANG", lang);
  }
  ~LocaleEnv() {
    for (int i = 0; i < 3; ++i) Set(kNames[i], had_[i] ? saved_[i].c_str() : nullptr);
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved_[3];
  bool had_[3];
};

std::u16string Info(LCID id, LCTYPE type) {
  WCHAR buf[LOCALE_NAME_MAX_LENGTH] = {};
  // "<fail>" lets a failure be compared as a string in the case table.
  return GetLocaleInfoW(id, type, buf, LOCALE_NAME_MAX_LENGTH) ? std::u16string(buf) : u"<fail>";
}

}  // namespace

TEST(Locale, FromEnvironment) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    LANGID user;
    LANGID system;
    std::u16string language;
    std::u16string country;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 0x0407, 0x0407, u"de", u"DE"},
      {"fr_CA.UTF-8", nullptr, "de_DE.UTF-8", 0x0C0C, 0x0407, u"fr", u"CA"},
      {nullptr, "ja_JP", "en_GB.UTF-8", 0x0411, 0x0809, u"ja", u"JP"},
      {nullptr, nullptr, nullptr, 0x0409, 0x0409, u"en", u"US"},
      {nullptr, nullptr, "C.UTF-8", 0x0409, 0x0409, u"en", u"US"},
      {"POSIX", nullptr, "de_DE", 0x0409, 0x0407, u"en", u"US"},
      {nullptr, nullptr, "gsw_CH.UTF-8", LOCALE_CUSTOM_UNSPECIFIED, LOCALE_CUSTOM_UNSPECIFIED, u"gsw", u"CH"},
      {nullptr, nullptr, "de", LOCALE_CUSTOM_UNSPECIFIED, LOCALE_CUSTOM_UNSPECIFIED, u"de", u"<fail>"},
  };
  for (const auto& c : cases) {
    // The environment is restored at the end of each iteration, before the next case sets its own
    // values.
    LocaleEnv env(c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(c.user, GetUserDefaultUILanguage()) << (c.lang ? c.lang : "-");
    EXPECT_EQ(c.system, GetSystemDefaultUILanguage()) << (c.lang ? c.lang : "-");
    EXPECT_EQ(c.language, Info(GetUserDefaultUILanguage(), LOCALE_SISO639LANGNAME));
    // For the neutral "de" there is no country, so the lookup fails. For "gsw" the custom id reads
    // the environment again and yields "CH".
    EXPECT_EQ(c.country, Info(GetUserDefaultUILanguage(), LOCALE_SISO3166CTRYNAME));
    WCHAR buf[LOCALE_NAME_MAX_LENGTH] = {};
    ASSERT_NE(0, GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SISO639LANGNAME, buf, LOCALE_NAME_MAX_LENGTH));
    EXPECT_EQ(c.language, std::u16string(buf));
  }
}

TEST(Locale, SizeProtocolAndRefusals) {
  LocaleEnv env(nullptr, nullptr, "sv_SE.UTF-8");
  // A null buffer with zero asks for the size: "sv" plus the terminator is 3.
  EXPECT_EQ(3, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, nullptr, 0));
  WCHAR small[2];
  SetLastError(0);
  // 2 units cannot hold the 3 needed, so the call fails and keeps nothing.
  EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, small, 2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  WCHAR buf[3];
  EXPECT_EQ(3, GetLocaleInfoW(0x041D, LOCALE_SISO3166CTRYNAME, buf, 3));
  EXPECT_EQ(u"SE", std::u16string(buf));
  // A numeric id that is absent from kKnown is refused as an invalid parameter.
  EXPECT_EQ(0, GetLocaleInfoW(0x7777, LOCALE_SISO639LANGNAME, buf, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A type other than the two served names is refused as invalid flags.
  EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x2, buf, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
  EXPECT_EQ(3, GetLocaleInfoEx(u"pt-BR", LOCALE_SISO3166CTRYNAME, buf, 3));
  EXPECT_EQ(u"BR", std::u16string(buf));
  // Spaces fail the letters-only check in ParseName.
  EXPECT_EQ(0, GetLocaleInfoEx(u"not a locale", LOCALE_SISO639LANGNAME, buf, 3));
}
