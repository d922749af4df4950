// CObjectFrame's calendar members: weekdayRange, timeRange and dateRange. Each reads the moment
// once and tests every component of a range by itself (no range runs over a week's, a day's or
// a year's end).
#include <climits>

#include "base/message_format.h"
#include "hostevents/object_frame.h"

namespace {

const WCHAR* const kWeekdays[] = {u"SUN", u"MON", u"TUE", u"WED", u"THU", u"FRI", u"SAT"};
const WCHAR* const kMonths[] = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};

WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// The index of the name the whole text spells, ignoring case; -1 when it spells none.
template <size_t N>
int NameIndex(LPCWSTR text, const WCHAR* const (&names)[N]) {
  for (size_t k = 0; k < N; ++k) {
    size_t i = 0;
    while (names[k][i] && Upper(text[i]) == names[k][i]) ++i;
    if (!names[k][i] && !text[i]) return static_cast<int>(k);
  }
  return -1;
}

bool IsGmt(const CString& text) { return text == u"GMT"; }
bool IsEmptyOrGmt(const CString& text) { return text.GetLength() == 0 || IsGmt(text); }

// The decimal value of a text: leading blanks, an optional sign and the digits up to the first
// other character; 0 when there are none. Values beyond any date or time are held at a bound
// that none matches, so long digit strings cannot overflow.
int NumberOf(LPCWSTR text) {
  constexpr long kBound = 1000000000L;
  while (*text == u' ' || *text == u'\t') ++text;
  bool negative = false;
  if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
  long value = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text)
    if (value < kBound) value = value * 10 + (*text - u'0');
  if (value > kBound) value = kBound;
  return static_cast<int>(negative ? -value : value);
}

// A value of dateRange: a month (by name), a day of the month (1 to 31) or a year (above 31).
// Zero, and negative numbers, name no date.
struct DateValue {
  enum Kind { NONE, DAY, MONTH, YEAR } kind;
  int value;
};

DateValue DateValueOf(const CString& text) {
  const int month = NameIndex(text, kMonths);
  if (month >= 0) return {DateValue::MONTH, month};
  const int n = NumberOf(text);
  if (n <= 0) return {DateValue::NONE, 0};
  return {n <= 31 ? DateValue::DAY : DateValue::YEAR, n};
}

bool Between(int value, int low, int high) { return low <= value && value <= high; }

LPCWSTR Shown(const CString& text) { return text.GetLength() ? static_cast<LPCWSTR>(text) : u"null"; }

}  // namespace

bool CObjectFrame::Now(bool gmt, struct tm* out) const {
  const time_t now = m_now ? m_now() : time(nullptr);
  return gmt ? gmtime_r(&now, out) != nullptr : localtime_r(&now, out) != nullptr;
}

bool CObjectFrame::weekdayRange(LPCWSTR wd1, LPCWSTR wd2, LPCWSTR gmt) {
  const CString first(wd1), second(wd2), zone(gmt);
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::weekdayRange",
        formatMessage(u"weekdayRange(%1, %2, %3)", Shown(first), Shown(second), Shown(zone)));
  const int low = NameIndex(first, kWeekdays);
  if (low < 0) return false;
  struct tm now;
  if (!Now(IsGmt(second) || IsGmt(zone), &now)) return false;
  if (IsEmptyOrGmt(second)) return now.tm_wday == low;
  const int high = NameIndex(second, kWeekdays);
  if (high < 0) return false;
  if (low <= high) return Between(now.tm_wday, low, high);
  return now.tm_wday >= low || now.tm_wday <= high;
}

bool CObjectFrame::timeRange(const CString (&x)[7]) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::timeRange",
        formatMessage(u"timeRange(%1, %2, %3, %4, %5, %6, %7)", Shown(x[0]), Shown(x[1]), Shown(x[2]), Shown(x[3]),
                      Shown(x[4]), Shown(x[5]), Shown(x[6])));
  const int h1 = NumberOf(x[0]);
  if (!Between(h1, 0, 23)) return false;
  struct tm now;
  if (IsEmptyOrGmt(x[1]) && x[2].GetLength() == 0) {
    // A single hour: that hour of the day, in universal time when "GMT" follows it. Read as a
    // range it would end at hour 0 and never match after midnight's hour.
    return Now(IsGmt(x[1]), &now) && now.tm_hour == h1;
  }
  if (IsEmptyOrGmt(x[2])) {
    return Now(IsGmt(x[2]), &now) && Between(now.tm_hour, h1, NumberOf(x[1]));
  }
  if (IsEmptyOrGmt(x[4])) {
    return Now(IsGmt(x[4]), &now) && Between(now.tm_hour, h1, NumberOf(x[2])) &&
           Between(now.tm_min, NumberOf(x[1]), NumberOf(x[3]));
  }
  return Now(IsGmt(x[6]), &now) && Between(now.tm_hour, h1, NumberOf(x[3])) &&
         Between(now.tm_min, NumberOf(x[1]), NumberOf(x[4])) && Between(now.tm_sec, NumberOf(x[2]), NumberOf(x[5]));
}

bool CObjectFrame::dateRange(const CString (&x)[7]) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::dateRange",
        formatMessage(u"dateRange(%1, %2, %3, %4, %5, %6, %7)", Shown(x[0]), Shown(x[1]), Shown(x[2]), Shown(x[3]),
                      Shown(x[4]), Shown(x[5]), Shown(x[6])));
  const DateValue v1 = DateValueOf(x[0]);
  if (v1.kind == DateValue::NONE) return false;
  struct tm now;

  if (IsEmptyOrGmt(x[1])) {
    if (!Now(IsGmt(x[1]), &now)) return false;
    switch (v1.kind) {
      case DateValue::DAY: return now.tm_mday == v1.value;
      case DateValue::MONTH: return now.tm_mon == v1.value;
      default: return now.tm_year + 1900 == v1.value;
    }
  }

  // The components a form names; the others are not tested.
  int day1 = INT_MIN, day2 = INT_MAX, month1 = INT_MIN, month2 = INT_MAX, year1 = INT_MIN, year2 = INT_MAX;
  const CString* zone = nullptr;
  const DateValue v2 = DateValueOf(x[1]);
  if (v2.kind == DateValue::MONTH) {
    const DateValue v3 = DateValueOf(x[2]);
    if (v1.kind == DateValue::MONTH) {
      month1 = v1.value, month2 = v2.value, zone = &x[2];
    } else if (v1.kind == DateValue::DAY && v3.kind == DateValue::YEAR) {
      const DateValue v4 = DateValueOf(x[3]), v5 = DateValueOf(x[4]);
      if (v4.kind != DateValue::DAY || v5.kind != DateValue::MONTH) return false;
      day1 = v1.value, month1 = v2.value, year1 = v3.value;
      day2 = v4.value, month2 = v5.value, year2 = NumberOf(x[5]);
      zone = &x[6];
    } else if (v1.kind == DateValue::DAY && v3.kind == DateValue::DAY) {
      const DateValue v4 = DateValueOf(x[3]);
      if (v4.kind != DateValue::MONTH) return false;
      day1 = v1.value, month1 = v2.value, day2 = v3.value, month2 = v4.value, zone = &x[4];
    } else {
      return false;
    }
  } else if (v2.kind == DateValue::DAY && v1.kind == DateValue::DAY) {
    day1 = v1.value, day2 = v2.value, zone = &x[2];
  } else if (v2.kind == DateValue::YEAR && v1.kind == DateValue::MONTH) {
    const DateValue v3 = DateValueOf(x[2]);
    if (v3.kind != DateValue::MONTH) return false;
    month1 = v1.value, year1 = v2.value, month2 = v3.value, year2 = NumberOf(x[3]);
    zone = &x[4];
  } else {
    return false;
  }

  if (!Now(IsGmt(*zone), &now)) return false;
  return Between(now.tm_mday, day1, day2) && Between(now.tm_mon, month1, month2) &&
         Between(now.tm_year + 1900, year1, year2);
}
