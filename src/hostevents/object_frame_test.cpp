// CObjectFrame: every member through Invoke with built argument arrays, and the same tables
// through scripts that the platform's engine runs with the frame behind "PAC_NAMESPACE".
#include "hostevents/object_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/activscp.h"
#include "platform/testing/test_hosts.h"
#include "platform/testing/test_script_site.h"
#include "platform/utf.h"

namespace {

// ---- arguments and answers ------------------------------------------------------------------

// One argument as a script passes it.
struct Arg {
  // The kind chooses both the VARIANT type in ToVariant and the literal in ScriptText, so a case
  // means the same thing whether it goes through Invoke or through a script; EMPTY becomes
  // VT_EMPTY and the script's undefined.
  enum Kind { TEXT, INT, REAL, BOOL, NUL, EMPTY } kind;
  std::string text;
  // Holds the value of INT, REAL and BOOL arguments alike; BOOL stores 1 or 0, and INT is cut back
  // to an int wherever it is used.
  double number;
};
// Builders that keep the tables short: S("8") is a string argument, while I(8) is a number, which
// the calendar members do not read as a time.
Arg S(const std::string& text) { return {Arg::TEXT, text, 0}; }
Arg I(int value) { return {Arg::INT, std::string(), static_cast<double>(value)}; }
Arg R(double value) { return {Arg::REAL, std::string(), value}; }
Arg B(bool value) { return {Arg::BOOL, std::string(), value ? 1.0 : 0.0}; }
Arg Null() { return {Arg::NUL, std::string(), 0}; }

// Returns a VARIANT the caller owns and must VariantClear; only TEXT allocates anything (a BSTR).
VARIANT ToVariant(const Arg& a) {
  VARIANT v;
  VariantInit(&v);
  switch (a.kind) {
    case Arg::TEXT:
      v.vt = VT_BSTR;
      // Converts to UTF-16 first, because a BSTR holds UTF-16 units.
      v.bstrVal = SysAllocString(vemto_platform::Utf8ToUtf16(a.text.c_str()).c_str());
      break;
    case Arg::INT:
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(a.number);
      break;
    case Arg::REAL:
      v.vt = VT_R8;
      v.dblVal = a.number;
      break;
    case Arg::BOOL:
      v.vt = VT_BOOL;
      v.boolVal = a.number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case Arg::NUL:
      v.vt = VT_NULL;
      break;
    case Arg::EMPTY:
      break;
  }
  return v;
}

// The JavaScript form of an argument.
std::string ScriptText(const Arg& a) {
  // Produces the literal that the script runner pastes into a call, so each kind must reach the
  // frame with the same VARIANT type that ToVariant gives directly.
  switch (a.kind) {
    case Arg::TEXT: {
      std::string quoted = "\"";
      for (char c : a.text) {
        // Escapes quotes and backslashes: S("a\\*b"), the text a\*b, is written "a\\*b", which the
        // engine reads back as a\*b.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return quoted + "\"";
    }
    case Arg::INT: return std::to_string(static_cast<int>(a.number));
    // to_string prints six decimals (2.5 becomes "2.500000"), which the engine still reads as 2.5.
    case Arg::REAL: return std::to_string(a.number);
    case Arg::BOOL: return a.number != 0 ? "true" : "false";
    case Arg::NUL: return "null";
    case Arg::EMPTY: return "undefined";
  }
  return "undefined";
}

// An answer in the form a script sees it: "true"/"false", a text, a number, or "error" when
// the call failed (the engine turns a failed member call into an exception).
std::string Shown(HRESULT hr, const VARIANT& v) {
  // A failed call shows as "error", the same text the script's catch clause returns, so both
  // runners compare against one table.
  if (FAILED(hr)) return "error";
  switch (v.vt) {
    case VT_BOOL: return v.boolVal ? "true" : "false";
    case VT_BSTR: return vemto_platform::Utf16ToUtf8(v.bstrVal, SysStringLen(v.bstrVal));
    // dnsDomainLevels answers its count as VT_UI4, so "a.b.c" shows as "2".
    case VT_UI4: return std::to_string(v.ulVal);
    // Any other type shows its number, so an unexpected result type fails the comparison visibly.
    default: return "vt " + std::to_string(v.vt);
  }
}

// A frame held by the test for its lifetime.
class Frame {
 public:
  // The frame starts at count 0 but already holds its sockets start-up; this AddRef is the test's
  // single reference, and the Release in the destructor brings the count to zero and deletes the
  // frame.
  explicit Frame(CObjectFrame::TimeSource now = nullptr) : frame_(new CObjectFrame(now)) { frame_->AddRef(); }
  ~Frame() { frame_->Release(); }
  CObjectFrame* operator->() const { return frame_; }
  CObjectFrame* get() const { return frame_; }

  // Invoke with the arguments in script order; hr and the result.
  HRESULT Call(DISPID id, const std::vector<Arg>& args, VARIANT* result) {
    std::vector<VARIANT> reversed;
    // DISPPARAMS lists arguments last first: {S("a"), S("b")} becomes rgvarg[0] = "b" and
    // rgvarg[1] = "a".
    for (auto a = args.rbegin(); a != args.rend(); ++a) reversed.push_back(ToVariant(*a));
    // An empty list passes a null array with a count of 0.
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    const HRESULT hr =
        frame_->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    // The arguments are freed here; the result still belongs to the caller.
    for (VARIANT& v : reversed) VariantClear(&v);
    return hr;
  }
  std::string Answer(DISPID id, const std::vector<Arg>& args) {
    // Initialized so that Shown and VariantClear see VT_EMPTY if Invoke refuses the call before
    // writing a result.
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = Call(id, args, &result);
    std::string shown = Shown(hr, result);
    VariantClear(&result);
    return shown;
  }

 private:
  CObjectFrame* frame_;
};

// ---- the clock and the zone -----------------------------------------------------------------

time_t g_now = 0;
// The frame's TimeSource: every calendar member reads g_now, which the runners set before each
// case.
time_t FixedNow() { return g_now; }

// Local time of these tests: three hours east of Greenwich, without summer time.
constexpr int kZoneOffset = 3 * 3600;

// Sets TZ for a scope and afterwards restores the previous value, or its absence, calling tzset
// each time so that localtime_r sees the change.
class ScopedZone {
 public:
  ScopedZone() {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    // POSIX TZ writes offsets west-positive, so "<+03>-3" is three hours ahead of universal time
    // with no daylight rule, matching kZoneOffset.
    setenv("TZ", "<+03>-3", 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

// The moment of a local date and time (in the zone above).
time_t Local(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  // Zero-filling leaves every other field at 0; timegm reads only the calendar fields set below.
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads t as universal time, and subtracting the zone's offset gives the moment whose
  // local time is t: Local(2030, 1, 7, 1) is 2030-01-07 01:00 UTC minus three hours, that is
  // 2030-01-06 22:00 UTC.
  return timegm(&t) - kZoneOffset;
}

// ---- the tables -----------------------------------------------------------------------------

struct Case {
  // With FixedNow installed, 0 makes the clock read 1970-01-01 00:00 UTC; the name cases never
  // read it.
  time_t at;  // 0: any moment
  DISPID id;
  std::vector<Arg> args;
  // The answer as Shown, or the script's String(), presents it.
  std::string expected;
};

// The label printed with a failed expectation: the call in script form and, for timed cases, the
// local time of the case.
std::string Describe(const Case& c) {
  std::string text = "id " + std::to_string(c.id) + "(";
  for (size_t k = 0; k < c.args.size(); ++k) text += (k ? ", " : "") + ScriptText(c.args[k]);
  char when[64] = "";
  if (c.at) {
    // Adding the offset and breaking the moment down with gmtime_r shows local time without
    // depending on the TZ setting.
    const time_t local = c.at + kZoneOffset;
    struct tm t;
    gmtime_r(&local, &t);
    strftime(when, sizeof when, " at local %a %Y-%m-%d %H:%M:%S", &t);
  }
  return text + ")" + when;
}

const char* NameOf(DISPID id) {
  // Index 0 is empty so that the dispatch identifiers 1 to 13 index the table directly; the script
  // runner writes its calls from these names.
  static const char* const names[] = {"",
                                      "alert",
                                      "dnsDomainIs",
                                      "localHostOrDomainIs",
                                      "isResolvable",
                                      "isInNet",
                                      "dnsResolve",
                                      "myIpAddress",
                                      "dnsDomainLevels",
                                      "shExpMatch",
                                      "weekdayRange",
                                      "timeRange",
                                      "dateRange",
                                      "isPlainHostName"};
  return names[id];
}

using F = CObjectFrame;

std::vector<Case> NameCases() {
  // 1025 asterisks, a pattern that by itself would match any text; the table nevertheless expects
  // false for it.
  const std::string longPattern(1025, '*');
  return {
      {0, F::DISPID_DNS_DOMAIN_IS, {S("srv.corp.lan"), S(".corp.lan")}, "true"},
      {0, F::DISPID_DNS_DOMAIN_IS, {S("srv.corp.lan"), S(".CORP.LAN")}, "false"},
      {0, F::DISPID_DNS_DOMAIN_IS, {S("srv.corp.lan"), S("")}, "false"},
      {0, F::DISPID_DNS_DOMAIN_IS, {S("lan"), S("srv.corp.lan")}, "false"},
      {0, F::DISPID_DNS_DOMAIN_IS, {S("extra"), S("srv.corp.lan"), S(".corp.lan")}, "true"},  // leading extra
      {0, F::DISPID_DNS_DOMAIN_IS, {S("srv.corp.lan")}, "error"},
      {0, F::DISPID_DNS_DOMAIN_IS, {I(1), S(".corp.lan")}, "false"},
      {0, F::DISPID_LOCAL_HOST_OR_DOMAIN_IS, {S("srv"), S("srv.corp.lan")}, "true"},
      {0, F::DISPID_LOCAL_HOST_OR_DOMAIN_IS, {S("srv.corp.lan"), S("srv.corp.lan")}, "true"},
      {0, F::DISPID_LOCAL_HOST_OR_DOMAIN_IS, {S("srv.other.lan"), S("srv.corp.lan")}, "false"},
      {0, F::DISPID_LOCAL_HOST_OR_DOMAIN_IS, {S("sr"), S("srv.corp.lan")}, "false"},
      {0, F::DISPID_LOCAL_HOST_OR_DOMAIN_IS, {S("srv"), S("srvx.corp.lan")}, "false"},
      {0, F::DISPID_LOCAL_HOST_OR_DOMAIN_IS, {S("SRV"), S("srv.corp.lan")}, "false"},
      {0, F::DISPID_IS_IN_NET, {S("10.1.2.3"), S("10.1.0.0"), S("255.255.0.0")}, "true"},
      {0, F::DISPID_IS_IN_NET, {S("10.2.2.3"), S("10.1.0.0"), S("255.255.0.0")}, "false"},
      {0, F::DISPID_IS_IN_NET, {S("10.1.2.3"), S("10.1.2.0"), S("255.255.0.0")}, "false"},  // pattern not masked
      {0, F::DISPID_IS_IN_NET, {S("10.1.2.3"), S("10.1.2.3"), S("255.255.255.255")}, "true"},
      {0, F::DISPID_IS_IN_NET, {S("10.1.2.3"), S("10.1.0.0")}, "error"},
      {0, F::DISPID_IS_IN_NET, {S("10.1.2.3"), S("10.1.0.0"), I(16)}, "false"},
      {0, F::DISPID_DNS_DOMAIN_LEVELS, {S("a.b.c")}, "2"},
      {0, F::DISPID_DNS_DOMAIN_LEVELS, {S("host")}, "0"},
      {0, F::DISPID_DNS_DOMAIN_LEVELS, {}, "error"},
      {0, F::DISPID_IS_PLAIN_HOST_NAME, {S("host")}, "true"},
      {0, F::DISPID_IS_PLAIN_HOST_NAME, {S("host.corp")}, "false"},
      {0, F::DISPID_IS_PLAIN_HOST_NAME, {I(7)}, "false"},  // not a string: the result stays false
      {0, F::DISPID_IS_PLAIN_HOST_NAME, {B(true)}, "false"},
      {0, F::DISPID_IS_PLAIN_HOST_NAME, {Null()}, "false"},
      {0, F::DISPID_SH_EXP_MATCH, {S("srv.corp.lan"), S("*.corp.lan")}, "true"},
      {0, F::DISPID_SH_EXP_MATCH, {S("SRV.CORP.LAN"), S("*.corp.lan")}, "false"},
      {0, F::DISPID_SH_EXP_MATCH, {S("http://a/b"), S("http://a?b")}, "true"},  // "/" is ordinary
      {0, F::DISPID_SH_EXP_MATCH, {S("a*b"), S("a\\*b")}, "true"},
      {0, F::DISPID_SH_EXP_MATCH, {S("axb"), S("a\\*b")}, "false"},
      {0, F::DISPID_SH_EXP_MATCH, {S("host"), S(longPattern)}, "false"},  // bounded: no match
      {0, F::DISPID_SH_EXP_MATCH, {S("host")}, "error"},
      {0, F::DISPID_ALERT, {}, "false"},
      {0, F::DISPID_ALERT, {S("a"), I(2), Null()}, "false"},
  };
}

// The moments of the calendar tables, in local time.
const time_t kFriday = Local(2030, 1, 4);
// Noon local time is 09:00 universal time, so these moments fall on the same weekday and date in
// both time scales.
const time_t kSaturday = Local(2030, 1, 5);
const time_t kSunday = Local(2030, 1, 6);
const time_t kMonday = Local(2030, 1, 7);
const time_t kTuesday = Local(2030, 1, 8);
const time_t kThursday = Local(2030, 1, 10);
// Local Monday 01:00 is Sunday 22:00 in universal time; local Tuesday 01:00 is Monday 22:00.
const time_t kMondayEarly = Local(2030, 1, 7, 1);
const time_t kTuesdayEarly = Local(2030, 1, 8, 1);

// Weekday cases: FRI to MON runs over the week's end (low 5 above high 1), so Saturday through
// Monday match and Tuesday through Thursday do not. "MON" with "GMT" at kMondayEarly reads Sunday
// 22:00 universal, so it is false. Time cases compare hour, minute and second each by itself, so
// "8", "17" covers 08:00:00 to 17:59:59, and "6", "7", "GMT" matches at local 10:00 because that
// is 07:00 universal.
std::vector<Case> CalendarCases() {
  // Date cases: "DEC", "JAN" gives months 11 to 0 and matches nothing; at 19 AUG, "1 JUL 20 AUG"
  // matches because day 19 lies in 1 to 20 and month 7 in 6 to 7; "8", "", "17", "" reads the
  // empty minutes as 0 to 0; the twenty nines are held at a bound and read as a year that never
  // comes.
  return {
      {kFriday, F::DISPID_WEEKDAY_RANGE, {S("FRI"), S("MON")}, "true"},
      {kSaturday, F::DISPID_WEEKDAY_RANGE, {S("FRI"), S("MON")}, "true"},
      {kSunday, F::DISPID_WEEKDAY_RANGE, {S("FRI"), S("MON")}, "true"},
      {kMonday, F::DISPID_WEEKDAY_RANGE, {S("FRI"), S("MON")}, "true"},
      {kTuesday, F::DISPID_WEEKDAY_RANGE, {S("FRI"), S("MON")}, "false"},
      {kThursday, F::DISPID_WEEKDAY_RANGE, {S("FRI"), S("MON")}, "false"},
      {kTuesday, F::DISPID_WEEKDAY_RANGE, {S("MON"), S("FRI")}, "true"},
      {kSunday, F::DISPID_WEEKDAY_RANGE, {S("MON"), S("FRI")}, "false"},
      {kMonday, F::DISPID_WEEKDAY_RANGE, {S("mon")}, "true"},
      {kTuesday, F::DISPID_WEEKDAY_RANGE, {S("mon")}, "false"},
      {kMonday, F::DISPID_WEEKDAY_RANGE, {S("monday")}, "false"},
      {kMonday, F::DISPID_WEEKDAY_RANGE, {S("MON"), S("Friday")}, "false"},
      {kMondayEarly, F::DISPID_WEEKDAY_RANGE, {S("MON")}, "true"},
      {kMondayEarly, F::DISPID_WEEKDAY_RANGE, {S("MON"), S("GMT")}, "false"},
      {kTuesdayEarly, F::DISPID_WEEKDAY_RANGE, {S("MON"), S("GMT")}, "true"},
      {kTuesdayEarly, F::DISPID_WEEKDAY_RANGE, {S("MON"), S("gmt")}, "false"},  // "GMT" compared exactly
      {kMondayEarly, F::DISPID_WEEKDAY_RANGE, {S("TUE"), S("SAT"), S("GMT")}, "false"},
      {kMondayEarly, F::DISPID_WEEKDAY_RANGE, {S("SUN"), S("SUN"), S("GMT")}, "true"},
      {kMonday, F::DISPID_WEEKDAY_RANGE, {}, "error"},
      {kMonday, F::DISPID_WEEKDAY_RANGE, {S("MON"), I(5)}, "false"},  // last argument not a string

      {Local(2030, 3, 5, 7, 59, 59), F::DISPID_TIME_RANGE, {S("8"), S("17")}, "false"},
      {Local(2030, 3, 5, 8, 0, 0), F::DISPID_TIME_RANGE, {S("8"), S("17")}, "true"},
      {Local(2030, 3, 5, 17, 59, 59), F::DISPID_TIME_RANGE, {S("8"), S("17")}, "true"},
      {Local(2030, 3, 5, 18, 0, 0), F::DISPID_TIME_RANGE, {S("8"), S("17")}, "false"},
      {Local(2030, 3, 5, 12), F::DISPID_TIME_RANGE, {I(8), I(17)}, "false"},  // numbers are not read
      {Local(2030, 3, 5, 12), F::DISPID_TIME_RANGE, {S("8"), I(17)}, "false"},
      {Local(2030, 3, 5, 0, 30), F::DISPID_TIME_RANGE, {S("24"), S("25")}, "false"},
      {Local(2030, 3, 5, 8, 30), F::DISPID_TIME_RANGE, {S("8"), S("30"), S("17"), S("0")}, "false"},
      {Local(2030, 3, 5, 17, 0), F::DISPID_TIME_RANGE, {S("8"), S("30"), S("17"), S("0")}, "false"},
      {Local(2030, 3, 5, 12, 15), F::DISPID_TIME_RANGE, {S("8"), S("10"), S("17"), S("20")}, "true"},
      {Local(2030, 3, 5, 12, 25), F::DISPID_TIME_RANGE, {S("8"), S("10"), S("17"), S("20")}, "false"},
      {Local(2030, 3, 5, 12, 30, 30), F::DISPID_TIME_RANGE, {S("8"), S("0"), S("0"), S("17"), S("59"), S("59")}, "true"},
      {Local(2030, 3, 5, 12, 30, 30), F::DISPID_TIME_RANGE, {S("8"), S("0"), S("31"), S("17"), S("59"), S("59")}, "false"},
      {Local(2030, 3, 5, 10), F::DISPID_TIME_RANGE, {S("6"), S("7")}, "false"},
      {Local(2030, 3, 5, 10), F::DISPID_TIME_RANGE, {S("6"), S("7"), S("GMT")}, "true"},  // 07:00 universal
      {Local(2030, 3, 5, 10), F::DISPID_TIME_RANGE, {S("7"), S("0"), S("7"), S("0"), S("GMT")}, "true"},
      {Local(2030, 3, 5, 10), F::DISPID_TIME_RANGE, {S("7"), S("0"), S("0"), S("7"), S("0"), S("0"), S("GMT")}, "true"},
      {Local(2030, 3, 5, 12, 15), F::DISPID_TIME_RANGE, {S("12")}, "true"},  // a single hour
      {Local(2030, 3, 5, 13, 0), F::DISPID_TIME_RANGE, {S("12")}, "false"},
      {Local(2030, 3, 5, 12, 0), F::DISPID_TIME_RANGE, {S("8"), S(""), S("17"), S("")}, "true"},  // minutes 0 to 0
      {Local(2030, 3, 5, 12, 1), F::DISPID_TIME_RANGE, {S("8"), S(""), S("17"), S("")}, "false"},
      {Local(2030, 3, 5, 12, 15), F::DISPID_TIME_RANGE, {S("9"), S("GMT")}, "true"},
      {Local(2030, 3, 5, 12), F::DISPID_TIME_RANGE, {}, "error"},

      {Local(2030, 1, 15), F::DISPID_DATE_RANGE, {S("JAN"), S("MAR")}, "true"},
      {Local(2030, 3, 31), F::DISPID_DATE_RANGE, {S("jan"), S("Mar")}, "true"},
      {Local(2030, 4, 1), F::DISPID_DATE_RANGE, {S("JAN"), S("MAR")}, "false"},
      {Local(2030, 12, 15), F::DISPID_DATE_RANGE, {S("DEC"), S("JAN")}, "false"},
      {Local(2030, 1, 15), F::DISPID_DATE_RANGE, {S("DEC"), S("JAN")}, "false"},
      {Local(2030, 1, 1, 0, 0, 0), F::DISPID_DATE_RANGE, {S("1"), S("JAN"), S("2030"), S("31"), S("DEC"), S("2030")}, "true"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("1"), S("JAN"), S("2030"), S("31"), S("DEC"), S("2030")}, "true"},
      {Local(2030, 12, 31, 23, 59, 59), F::DISPID_DATE_RANGE, {S("1"), S("JAN"), S("2030"), S("31"), S("DEC"), S("2030")}, "true"},
      {Local(2029, 12, 31, 23, 59, 59), F::DISPID_DATE_RANGE, {S("1"), S("JAN"), S("2030"), S("31"), S("DEC"), S("2030")}, "false"},
      {Local(2031, 1, 1, 0, 0, 0), F::DISPID_DATE_RANGE, {S("1"), S("JAN"), S("2030"), S("31"), S("DEC"), S("2030")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("1"), S("JAN"), S("2030"), S("31"), S("DEC"), S("2030"), S("GMT")}, "true"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("1"), S("JAN"), S("2030"), S("JUL"), S("DEC"), S("2030")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("2029"), S("2031")}, "false"},  // two years
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("19")}, "true"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("JUL")}, "true"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("2030")}, "true"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("2031")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("0")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("-19")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("99999999999999999999")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("10"), S("20")}, "true"},
      {Local(2030, 7, 21), F::DISPID_DATE_RANGE, {S("10"), S("20")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("1"), S("JUL"), S("20"), S("AUG")}, "true"},
      {Local(2030, 8, 19), F::DISPID_DATE_RANGE, {S("1"), S("JUL"), S("20"), S("AUG")}, "true"},
      {Local(2030, 8, 21), F::DISPID_DATE_RANGE, {S("1"), S("JUL"), S("20"), S("AUG")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("1"), S("JUL"), S("20"), S("21")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("JUN"), S("2030"), S("AUG"), S("2030")}, "true"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("JUN"), S("2031"), S("AUG"), S("2031")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("JUN"), S("2030"), S("8"), S("2030")}, "false"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("2030"), S("JUL")}, "false"},  // a year first
      {Local(2030, 2, 1, 1), F::DISPID_DATE_RANGE, {S("JAN")}, "false"},
      {Local(2030, 2, 1, 1), F::DISPID_DATE_RANGE, {S("JAN"), S("GMT")}, "true"},  // Jan 31, 22:00 universal
      {Local(2030, 2, 1, 1), F::DISPID_DATE_RANGE, {S("JAN"), S("JAN"), S("GMT")}, "true"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {}, "error"},
      {Local(2030, 7, 19), F::DISPID_DATE_RANGE, {S("JUL"), R(2.5)}, "false"},
  };
}

// The zone is set before the frame is built and holds for the whole run; one frame serves every
// case, with the clock moved before each call.
void ExpectInvokeAnswers(const std::vector<Case>& cases) {
  ScopedZone zone;
  Frame frame(FixedNow);
  for (const Case& c : cases) {
    g_now = c.at;
    EXPECT_EQ(c.expected, frame.Answer(c.id, c.args)) << Describe(c);
  }
}

TEST(ObjectFrameTest, NameAndPatternMembersThroughInvoke) { ExpectInvokeAnswers(NameCases()); }

TEST(ObjectFrameTest, CalendarMembersThroughInvoke) { ExpectInvokeAnswers(CalendarCases()); }

// ---- the object -----------------------------------------------------------------------------

TEST(ObjectFrameTest, NamesAreLookedUpExactlyAndUnknownSlotsKept) {
  // No TimeSource: the members tested here never read the clock.
  Frame frame;
  const char16_t* all[] = {u"alert",      u"dnsDomainIs",     u"localHostOrDomainIs", u"isResolvable", u"isInNet",
                           u"dnsResolve", u"myIpAddress",     u"dnsDomainLevels",     u"shExpMatch",   u"weekdayRange",
                           u"timeRange",  u"dateRange",       u"isPlainHostName"};
  // The identifiers run from 1 to 13 in the order of the names above.
  for (DISPID expected = 1; expected <= 13; ++expected) {
    std::u16string name = all[expected - 1];
    LPOLESTR names[1] = {&name[0]};
    // -7 is a marker: a slot that still holds it was left alone by GetIDsOfNames.
    DISPID id = -7;
    EXPECT_EQ(S_OK, frame->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id));
    EXPECT_EQ(expected, id);
    // Keeps NameOf in step with the names GetIDsOfNames accepts, since the script runner writes
    // its calls from NameOf.
    EXPECT_STREQ(NameOf(expected), vemto_platform::Utf16ToUtf8(name.c_str()).c_str());
  }

  // "ShExpMatch" differs only in case and "FindProxyForURL" is not a member; both stay unknown
  // while the known names around them are still filled in.
  std::u16string a = u"shExpMatch", b = u"ShExpMatch", c = u"isInNet", d = u"FindProxyForURL";
  LPOLESTR names[4] = {&a[0], &b[0], &c[0], &d[0]};
  DISPID ids[4] = {-7, -7, -7, -7};
  EXPECT_EQ(DISP_E_UNKNOWNNAME, frame->GetIDsOfNames(IID_NULL, names, 4, LOCALE_SYSTEM_DEFAULT, ids));
  EXPECT_EQ(9, ids[0]);
  EXPECT_EQ(-7, ids[1]);
  EXPECT_EQ(5, ids[2]);
  EXPECT_EQ(-7, ids[3]);
  // Any interface identifier other than IID_NULL is refused.
  EXPECT_EQ(E_INVALIDARG, frame->GetIDsOfNames(IID_IDispatch, names, 1, LOCALE_SYSTEM_DEFAULT, ids));
}

TEST(ObjectFrameTest, InterfacesAndTypeInformation) {
  Frame frame;
  void* p = nullptr;
  // A successful QueryInterface adds a reference, so each Release comes back to the test's single
  // reference.
  EXPECT_EQ(S_OK, frame->QueryInterface(IID_IDispatch, &p));
  EXPECT_EQ(static_cast<IDispatch*>(frame.get()), p);
  EXPECT_EQ(1u, frame->Release());
  EXPECT_EQ(S_OK, frame->QueryInterface(IID_IUnknown, &p));
  EXPECT_EQ(1u, frame->Release());
  // Non-null beforehand, to show that a refusal clears the out pointer.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, frame->QueryInterface(IID_IDispatchEx, &p));
  EXPECT_EQ(nullptr, p);
  UINT count = 0;
  EXPECT_EQ(S_OK, frame->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  ITypeInfo* info = nullptr;
  // The count is 1, yet no type information is handed out.
  EXPECT_EQ(E_NOTIMPL, frame->GetTypeInfo(0, LOCALE_SYSTEM_DEFAULT, &info));
}

TEST(ObjectFrameTest, InvokeRefusesOtherCallsAndUnknownIdentifiers) {
  Frame frame;
  VARIANT arg = ToVariant(S("host"));
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  // Refused for a non-null interface identifier, and for a property get without the method flag.
  EXPECT_EQ(E_INVALIDARG, frame->Invoke(13, IID_IDispatch, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, frame->Invoke(13, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &result, nullptr, nullptr));
  EXPECT_EQ(VT_EMPTY, result.vt);  // refused before the result is touched
  // The method flag combined with another flag is accepted; isPlainHostName("host") then answers
  // true.
  EXPECT_EQ(S_OK, frame->Invoke(13, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &result, nullptr,
                                nullptr));
  EXPECT_EQ("true", Shown(S_OK, result));
  // An unknown identifier fails, but the result still receives VT_BOOL false.
  for (DISPID unknown : {0, 14, -1}) {
    VariantInit(&result);
    EXPECT_EQ(E_FAIL, frame->Invoke(unknown, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    EXPECT_EQ(VT_BOOL, result.vt);
    EXPECT_EQ(VARIANT_FALSE, result.boolVal);
  }
  // Without a result variant the call still answers, and too few arguments are still refused.
  EXPECT_EQ(S_OK, frame->Invoke(13, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  // dateRange takes "host" as its single argument: a text that names no date, so the call succeeds
  // with a false answer.
  EXPECT_EQ(S_OK, frame->Invoke(12, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  // dnsDomainIs needs two arguments and gets one.
  EXPECT_EQ(E_INVALIDARG, frame->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  // A parameter block without arguments, or none at all.
  EXPECT_EQ(E_INVALIDARG, frame->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr));
  // A count of 2 with no array is refused, like too few arguments.
  DISPPARAMS broken = {nullptr, nullptr, 2, 0};
  EXPECT_EQ(E_INVALIDARG, frame->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &broken, &result, nullptr, nullptr));
  VariantClear(&arg);
}

TEST(ObjectFrameTest, InvokeLogsTheCallAndItsArgumentTypes) {
  // Records log lines for this scope so that the expectations below can search them.
  URecordingLog log(80);
  Frame frame;
  // The leading number is ignored: dnsDomainIs reads the last two arguments, "a.corp" and ".corp".
  EXPECT_EQ("true", frame.Answer(F::DISPID_DNS_DOMAIN_IS, {I(4), S("a.corp"), S(".corp")}));
  EXPECT_TRUE(log.contains("CObjectFrame::Invoke, Disp_id: 2, Args cnt: 3"));
  // Argument numbers follow rgvarg, last first: #0 is ".corp" with type 8 (VT_BSTR) and #2 is the
  // number 4 with type 3 (VT_I4).
  EXPECT_TRUE(log.contains("args #0 type: 8"));
  EXPECT_TRUE(log.contains("args #2 type: 3"));
  EXPECT_TRUE(log.contains("dnsDomainIs(a.corp, .corp)"));
}

// Windows Sockets start-ups are counted; the frame holds one from its creation to its last
// release.
TEST(ObjectFrameTest, FrameHoldsOneSocketsStartUpForItsLifetime) {
  // WSACleanup answers 0 while a start-up remains, so this loop counts and ends every start-up the
  // process held, leaving the library uninitialized.
  int held = 0;
  while (WSACleanup() == 0) ++held;  // the start-ups other code of this process holds
  EXPECT_EQ(nullptr, gethostbyname("localhost"));
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  // The constructor alone starts the sockets library; the reference count is still 0 at this
  // point.
  auto* frame = new CObjectFrame();
  EXPECT_EQ(1u, frame->AddRef());
  EXPECT_EQ(2u, frame->AddRef());
  EXPECT_NE(nullptr, gethostbyname("localhost"));
  // Releasing one of two references keeps the start-up; the last release ends it and deletes the
  // frame.
  EXPECT_EQ(1u, frame->Release());
  EXPECT_NE(nullptr, gethostbyname("localhost"));
  EXPECT_EQ(0u, frame->Release());
  EXPECT_EQ(nullptr, gethostbyname("localhost"));
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  WSADATA data;
  // Gives the process back the start-ups it held before the test.
  for (int k = 0; k < held; ++k) ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
}

// ---- name resolution through the test's hosts file -----------------------------------------

std::string LocalHostName() {
  char name[256] = "";
  // The buffer is zero-filled and one byte is held back, so the name stays terminated even when it
  // is cut short.
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(ObjectFrameTest, NameFunctionsResolveThroughTheHostsFile) {
  vemto_platform::TestHostsFile hosts("10.1.7.7 proxy.corp.lan\n10.9.8.7 " + LocalHostName() + "\n");
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  URecordingLog log(48);
  Frame frame;
  const std::vector<Case> cases = {
      {0, F::DISPID_DNS_RESOLVE, {S("proxy.corp.lan")}, "10.1.7.7"},
      {0, F::DISPID_DNS_RESOLVE, {S("missing.corp.lan")}, "false"},
      {0, F::DISPID_DNS_RESOLVE, {S("proxy.corp.lan"), S("proxy.corp.lan")}, "false"},  // exactly one argument
      {0, F::DISPID_IS_RESOLVABLE, {S("proxy.corp.lan")}, "true"},
      {0, F::DISPID_IS_RESOLVABLE, {S("missing.corp.lan")}, "false"},
      {0, F::DISPID_IS_RESOLVABLE, {}, "error"},
      {0, F::DISPID_IS_IN_NET, {S("proxy.corp.lan"), S("10.1.0.0"), S("255.255.0.0")}, "true"},
      {0, F::DISPID_IS_IN_NET, {S("proxy.corp.lan"), S("10.2.0.0"), S("255.255.0.0")}, "false"},
      {0, F::DISPID_IS_IN_NET, {S("missing.corp.lan"), S("0.0.0.0"), S("0.0.0.0")}, "false"},
      {0, F::DISPID_MY_IP_ADDRESS, {}, "10.9.8.7"},
  };
  // The log is searched only after all cases have run.
  for (const Case& c : cases) EXPECT_EQ(c.expected, frame.Answer(c.id, c.args)) << Describe(c);
  EXPECT_TRUE(log.contains("PACFile:Resolving hostname \"proxy.corp.lan\"... resolved to 10.1.7.7"));
  EXPECT_TRUE(log.contains("PACFile:Resolving hostname \"missing.corp.lan\"... failed!"));
  EXPECT_TRUE(log.contains("PACFile:get myIpAddress - 10.9.8.7"));

  // Without an entry for the local host, myIpAddress has no answer.
  hosts.Set("10.1.7.7 proxy.corp.lan\n");
  // Once the hosts file loses the local host's entry, myIpAddress answers false.
  EXPECT_EQ("false", frame.Answer(F::DISPID_MY_IP_ADDRESS, {}));
  EXPECT_TRUE(log.contains("PACFile:Failed to get my ip"));
}

// ---- the same tables through scripts --------------------------------------------------------

// Runs each case as one call of the script function `r(i)`, which calls the member by its
// plain name with the case's arguments written as script values; the clock is set per case.
void ExpectScriptAnswers(const std::vector<Case>& cases) {
  // As in the Invoke runner, the zone holds for the whole run and the frame's clock is moved per
  // case.
  ScopedZone zone;
  Frame frame(FixedNow);
  // The site hands this frame to the engine for the named item.
  vemto_platform::TestScriptSite site(frame.get());  // the frame behind "PAC_NAMESPACE"
  // Case k becomes "case k:" returning String(call), so booleans, counts and texts arrive as the
  // same strings Shown produces; the try/catch turns a failed member call into "error".
  std::string text = "function r(i) {\n  switch (i) {\n";
  for (size_t k = 0; k < cases.size(); ++k) {
    std::string call = NameOf(cases[k].id);
    call += "(";
    for (size_t j = 0; j < cases[k].args.size(); ++j) call += (j ? ", " : "") + ScriptText(cases[k].args[j]);
    call += ")";
    text += "    case " + std::to_string(k) + ": try { return String(" + call + "); } catch (e) { return 'error'; }\n";
  }
  text += "  }\n}\n";

  // COM must be initialized on this thread before the engine is created; CoUninitialize at the end
  // balances it.
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  CLSID clsid;
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"JScript", &clsid));
  void* p = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript, &p));
  auto* engine = static_cast<IActiveScript*>(p);
  ASSERT_EQ(S_OK, engine->QueryInterface(IID_IActiveScriptParse32, &p));
  auto* parse = static_cast<IActiveScriptParse32*>(p);
  ASSERT_EQ(S_OK, engine->SetScriptSite(&site));
  ASSERT_EQ(S_OK, parse->InitNew());
  // SCRIPTITEM_GLOBALMEMBERS lets the script call the frame's members by their plain names.
  ASSERT_EQ(S_OK, engine->AddNamedItem(u"PAC_NAMESPACE", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_GLOBALMEMBERS));
  const std::u16string wide = vemto_platform::Utf8ToUtf16(text.c_str());
  ASSERT_EQ(S_OK, parse->ParseScriptText(wide.c_str(), u"PAC_NAMESPACE", nullptr, nullptr, 0, 0, 0, nullptr, nullptr));
  // The connected state runs the parsed text, which defines r.
  ASSERT_EQ(S_OK, engine->SetScriptState(SCRIPTSTATE_CONNECTED));
  IDispatch* global = nullptr;
  // The global dispatch exposes the script's own functions, here r.
  ASSERT_EQ(S_OK, engine->GetScriptDispatch(nullptr, &global));
  std::u16string name = u"r";
  LPOLESTR names[1] = {&name[0]};
  DISPID id = 0;
  ASSERT_EQ(S_OK, global->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id));
  for (size_t k = 0; k < cases.size(); ++k) {
    // Set before each call, because the member reads the clock during it.
    g_now = cases[k].at;
    VARIANT index;
    // Filled directly: VT_I4 holds no resource, so no VariantInit or VariantClear is needed.
    index.vt = VT_I4;
    index.lVal = static_cast<LONG>(k);
    DISPPARAMS params = {&index, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = global->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                      nullptr);
    // Because of the try/catch, r itself returns S_OK even for cases expected as "error".
    EXPECT_EQ(S_OK, hr) << Describe(cases[k]);
    EXPECT_EQ(cases[k].expected, Shown(hr, result)) << Describe(cases[k]);
    VariantClear(&result);
  }
  // The message after << is built only on failure, when errors holds at least one entry.
  EXPECT_TRUE(site.errors.empty()) << site.errors.front().description;
  global->Release();
  parse->Release();
  // Closed before release so that the engine drops the site and its named items.
  EXPECT_EQ(S_OK, engine->Close());
  engine->Release();
  CoUninitialize();
  // The site's count back at 1 shows that the engine released every reference it took.
  EXPECT_EQ(1u, site.refs);  // the engine gave the site back
}

// The same table as the Invoke test, with the same expected answers.
TEST(ObjectFrameScriptTest, NameAndPatternMembersThroughAScript) { ExpectScriptAnswers(NameCases()); }

TEST(ObjectFrameScriptTest, CalendarMembersThroughAScript) { ExpectScriptAnswers(CalendarCases()); }

// Only single-argument resolution, isInNet and myIpAddress are run through the engine here.
TEST(ObjectFrameScriptTest, NameFunctionsThroughAScriptWithTheHostsFile) {
  vemto_platform::TestHostsFile hosts("10.1.7.7 proxy.corp.lan\n10.9.8.7 " + LocalHostName() + "\n");
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  ExpectScriptAnswers({
      {0, F::DISPID_DNS_RESOLVE, {S("proxy.corp.lan")}, "10.1.7.7"},
      {0, F::DISPID_DNS_RESOLVE, {S("missing.corp.lan")}, "false"},
      {0, F::DISPID_IS_RESOLVABLE, {S("proxy.corp.lan")}, "true"},
      {0, F::DISPID_IS_RESOLVABLE, {S("missing.corp.lan")}, "false"},
      {0, F::DISPID_IS_IN_NET, {S("proxy.corp.lan"), S("10.1.0.0"), S("255.255.0.0")}, "true"},
      {0, F::DISPID_MY_IP_ADDRESS, {}, "10.9.8.7"},
  });
}

}  // namespace
