/*
 * Reads and writes DER. Reader::Next bounds-checks one tag-length header, records why it stopped
 * and moves past the whole element; NextIf and Expect build on it, and Cursor turns each of their
 * failures into a thrown DecodeError. Nested contents are read by building a new Reader or Cursor
 * over an Element. Helper functions turn OID, INTEGER and time contents into values. The writers
 * return complete encodings built through Tlv and Length, and day-count arithmetic converts
 * between calendar dates and Unix seconds.
 */
#include "platform/crypto/der.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vemto_platform {
namespace der {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that Feb 29 falls last, with 400-year eras floored for
  // negative years. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// This is the inverse of DaysFromCivil. For z=0: doe=135080, yoe=369, doy=306, mp=10, which gives
// day 1, month 1 and year 369+1600+1=1970.
void CivilFromDays(int64_t z, int* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*month <= 2));
}

// Reads exactly n ASCII digits and leaves *value unchanged on failure. Callers must ensure that n
// bytes exist.
bool Digits(const uint8_t* p, int n, int* value) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

// Uses the short form below 0x80; otherwise a count byte followed by the big-endian length. For
// example, 300 becomes 82 01 2C.
std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  while (n) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

}  // namespace

bool Reader::Next(Element* e) {
  // A clean end of the level is reported as kEnd, which Expect and Cursor remap to kTruncated when
  // a field was required.
  if (p_ == end_) {
    error_ = Error::kEnd;
    return false;
  }
  const uint8_t* start = p_;
  size_t avail = static_cast<size_t>(end_ - p_);
  // Needs at least the tag and the first length byte.
  if (avail < 2) {
    error_ = Error::kTruncated;
    return false;
  }
  uint8_t tag = p_[0];
  if ((tag & 0x1F) == 0x1F) {  // high tag numbers: none of our structures use them
    error_ = Error::kBadTag;
    return false;
  }
  size_t header = 2;
  size_t length = p_[1];
  if (length & 0x80) {
    size_t n = length & 0x7F;
    if (n == 0 || n > 4) {  // indefinite (BER) or absurd lengths
      error_ = Error::kBadLength;
      return false;
    }
    if (avail < 2 + n) {
      error_ = Error::kTruncated;
      return false;
    }
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | p_[2 + i];
    header += n;
  }
  // Compares the length with what remains after the header rather than summing, so a huge length
  // cannot wrap. With avail=10, header=4 and length=7, the result is kTruncated.
  if (length > avail - header) {
    error_ = Error::kTruncated;
    return false;
  }
  e->tag = tag;
  e->tlv = start;
  e->value = start + header;
  e->length = length;
  e->tlvLength = header + length;
  // Skips the whole element, including a constructed one's contents.
  p_ = start + header + length;
  return true;
}

bool Reader::NextIf(uint8_t tag, Element* e) {
  // At the end or on a different tag it returns false without touching error_.
  if (p_ == end_ || *p_ != tag) return false;
  return Next(e);
}

bool Reader::Expect(uint8_t tag, Element* e) {
  // An empty level falls through to Next, whose kEnd is reported as kTruncated because a field was
  // required.
  if (p_ != end_ && *p_ != tag) {
    error_ = Error::kBadTag;
    return false;
  }
  if (!Next(e)) {
    if (error_ == Error::kEnd) error_ = Error::kTruncated;
    return false;
  }
  return true;
}

Element Cursor::Expect(uint8_t tag) {
  Element e;
  if (!r_.Expect(tag, &e)) throw DecodeError{r_.error()};
  return e;
}

Element Cursor::Any() {
  Element e;
  if (!r_.Next(&e)) throw DecodeError{r_.error() == Error::kEnd ? Error::kTruncated : r_.error()};
  return e;
}

bool Cursor::Optional(uint8_t tag, Element* e) {
  if (r_.NextIf(tag, e)) return true;
  // A mismatching tag leaves the error at kNone and returns false. A matching tag with a bad
  // length throws.
  if (r_.error() != Error::kNone) throw DecodeError{r_.error()};
  return false;
}

std::string OidOf(const Element& e) {
  std::string s;
  if (e.tag != kOid || !OidToText(e.value, e.length, &s)) throw DecodeError{Error::kBadValue};
  return s;
}

long SmallIntegerOf(const Element& e) {
  long v;
  if (!IntegerValue(e, &v)) throw DecodeError{Error::kBadValue};
  return v;
}

bool OidToText(const uint8_t* value, size_t length, std::string* text) {
  // The last byte must end an arc (high bit clear), or the final arc is unterminated.
  if (length == 0 || (value[length - 1] & 0x80)) return false;
  std::string out;
  uint64_t arc = 0;
  bool first = true;
  bool startOfArc = true;
  for (size_t i = 0; i < length; ++i) {
    if (startOfArc && value[i] == 0x80) return false;  // non-minimal arc
    // Refuses an arc before shifting would push bits past 64.
    if (arc > (UINT64_MAX >> 7)) return false;
    arc = (arc << 7) | (value[i] & 0x7F);
    startOfArc = !(value[i] & 0x80);
    if (value[i] & 0x80) continue;
    if (first) {
      // The first encoded arc holds X*40+Y with X at most 2, so every value from 80 up belongs to
      // arc 2. For example, 0x2A=42 gives "1.2".
      uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(arc - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
  }
  *text = out;
  return true;
}

std::string OidFromText(const std::string& text) {
  std::vector<uint64_t> arcs;
  size_t i = 0;
  // Uses <= so that the text after the last dot is parsed. Empty text, a leading or trailing dot,
  // and ".." all produce an empty arc and return empty.
  while (i <= text.size()) {
    size_t dot = text.find('.', i);
    if (dot == std::string::npos) dot = text.size();
    if (dot == i) return std::string();
    uint64_t v = 0;
    for (size_t k = i; k < dot; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::string();
      const uint64_t digit = static_cast<uint64_t>(text[k] - '0');
      if (v > (UINT64_MAX - digit) / 10) return std::string();
      v = v * 10 + digit;
    }
    arcs.push_back(v);
    i = dot + 1;
  }
  // Since arcs[0] is at most 2, arcs[0]*40 is at most 80, and this bound keeps the sum from
  // overflowing.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > UINT64_MAX - 80)
    return std::string();
  std::string out;
  // Emits big-endian base-128 groups with the high bit on all but the last; ten groups cover 64
  // bits. For example, 840 becomes 86 48.
  auto put = [&out](uint64_t v) {
    char tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (n > 1) out += static_cast<char>(tmp[--n] | 0x80);
    out += tmp[0];
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t k = 2; k < arcs.size(); ++k) put(arcs[k]);
  return out;
}

bool IntegerBytes(const Element& e, std::vector<uint8_t>* bytes) {
  if (e.tag != kInteger || e.length == 0) return false;
  bytes->assign(e.value, e.value + e.length);
  return true;
}

bool IntegerValue(const Element& e, long* value) {
  // One to four content bytes with the sign bit clear keep the value non-negative and within 31
  // bits.
  if (e.tag != kInteger || e.length == 0 || e.length > 4 || (e.value[0] & 0x80)) return false;
  long v = 0;
  for (size_t i = 0; i < e.length; ++i) v = (v << 8) | e.value[i];
  *value = v;
  return true;
}

bool TimeToUnix(const Element& e, int64_t* seconds) {
  const uint8_t* p = e.value;
  size_t n = e.length;
  int year = 0;
  size_t pos;
  if (e.tag == kUtcTime) {
    // The shortest forms are "YYMMDDhhmmZ" (11) and "YYYYMMDDhhmmZ" (13).
    if (n < 11) return false;
    if (!Digits(p, 2, &year)) return false;
    // Two-digit years pivot at 50, matching the 1950 to 2049 window that Time writes as UTCTime.
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else if (e.tag == kGeneralizedTime) {
    if (n < 13) return false;
    if (!Digits(p, 4, &year)) return false;
    pos = 4;
  } else {
    return false;
  }
  int month, day, hour, minute, second = 0;
  if (!Digits(p + pos, 2, &month) || !Digits(p + pos + 2, 2, &day) || !Digits(p + pos + 4, 2, &hour) ||
      !Digits(p + pos + 6, 2, &minute))
    return false;
  pos += 8;
  // Seconds are optional and are taken only when two bytes remain and the first is a digit.
  if (pos + 2 <= n && p[pos] >= '0' && p[pos] <= '9') {
    if (!Digits(p + pos, 2, &second)) return false;
    pos += 2;
  }
  if (e.tag == kGeneralizedTime && pos < n && (p[pos] == '.' || p[pos] == ',')) {
    ++pos;
    while (pos < n && p[pos] >= '0' && p[pos] <= '9') ++pos;  // fractions are dropped
  }
  // Exactly one 'Z' must end the content, so any offset form is refused.
  if (pos + 1 != n || p[pos] != 'Z') return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // A second of 60 is accepted and simply added, so 23:59:60 equals the next day's 00:00:00.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap) || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  *seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
             minute * 60 + second;
  return true;
}

std::string Tlv(uint8_t tag, const std::string& value) {
  return std::string(1, static_cast<char>(tag)) + Length(value.size()) + value;
}

std::string Sequence(const std::vector<std::string>& items) {
  std::string v;
  for (const auto& i : items) v += i;
  return Tlv(kSequence, v);
}

std::string SetOf(std::vector<std::string> items) {
  // Sorting by whole encodings orders the items without parsing them.
  std::sort(items.begin(), items.end());
  std::string v;
  for (const auto& i : items) v += i;
  return Tlv(kSet, v);
}

std::string Oid(const std::string& dotted) { return Tlv(kOid, OidFromText(dotted)); }

std::string OctetString(const std::string& bytes) { return Tlv(kOctetString, bytes); }

// The length 2 is needed because the literal contains a NUL byte.
std::string Null() { return std::string("\x05\x00", 2); }

std::string UnsignedInteger(const std::string& bigEndian) {
  size_t first = 0;
  while (first + 1 < bigEndian.size() && bigEndian[first] == 0) ++first;
  // Empty input encodes zero as a single 00 byte.
  std::string v = bigEndian.empty() ? std::string(1, '\0') : bigEndian.substr(first);
  if (static_cast<uint8_t>(v[0]) & 0x80) v.insert(v.begin(), '\0');
  return Tlv(kInteger, v);
}

std::string SmallInteger(unsigned value) {
  std::string v;
  do {
    v.insert(v.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  } while (value);
  // A leading zero keeps the value positive when the high bit is set. For example, 128 becomes 02
  // 02 00 80.
  if (static_cast<uint8_t>(v[0]) & 0x80) v.insert(v.begin(), '\0');
  return Tlv(kInteger, v);
}

std::string Time(int64_t unixSeconds) {
  // Division truncates toward zero, so a negative remainder is moved down a day. For example, -1
  // gives days -1 and rem 86399, which is 1969-12-31 23:59:59.
  int64_t days = unixSeconds / 86400;
  int64_t rem = unixSeconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  char buf[40];
  const int h = static_cast<int>(rem / 3600), m = static_cast<int>(rem / 60 % 60), sec = static_cast<int>(rem % 60);
  if (year >= 1950 && year < 2050) {
    snprintf(buf, sizeof(buf), "%02d%02u%02u%02d%02d%02dZ", year % 100, month, day, h, m, sec);
    return Tlv(kUtcTime, buf);
  }
  snprintf(buf, sizeof(buf), "%04d%02u%02u%02d%02d%02dZ", year, month, day, h, m, sec);
  return Tlv(kGeneralizedTime, buf);
}

std::string BmpString(const std::u16string& text) {
  std::string v;
  for (char16_t c : text) {
    // Each UTF-16 unit is written big-endian as it stands, surrogates included.
    v += static_cast<char>(c >> 8);
    v += static_cast<char>(c & 0xFF);
  }
  return Tlv(kBmpString, v);
}

}  // namespace der
}  // namespace vemto_platform
