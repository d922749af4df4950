/*
 * Turns INI text into a list of lines that each keep their own text, finds and edits sections and
 * keys among them, and joins the lines back into text. Parse splits and classifies the lines.
 * Every lookup and edit goes through SectionRanges, which gathers each block under a header of the
 * requested name, so a repeated section reads as one. Set and RemoveSection change only the lines
 * they touch, and Text writes every other line exactly as it was read, with the file's own line
 * break and byte-order mark.
 */
#include "platform/files/profile_ini.h"

#include <cctype>

namespace vemto_platform {
namespace {

// Blanks, tabs and a stray CR around a name or value are no part of it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Returns a view into s, not a copy: " a \r" gives "a", and an all-blank string gives an empty
// view.
std::string_view Trim(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && IsSpace(s[begin])) ++begin;
  while (end > begin && IsSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// The raw text is kept whatever the kind. A blank line, a line whose first non-blank is ';', and a
// line with neither '[' first nor any '=' all stay kOther.
IniLine Classify(std::string_view raw) {
  IniLine line;
  line.text = std::string(raw);
  std::string_view s = Trim(raw);
  if (s.empty() || s[0] == ';') return line;
  if (s[0] == '[') {
    s.remove_prefix(1);
    const size_t close = s.find(']');
    line.kind = IniLine::kSection;
    // Without a closing bracket the rest of the line is the name, and anything after ']' is
    // dropped, so "[ A ] x" names section A.
    line.name = std::string(Trim(close == std::string_view::npos ? s : s.substr(0, close)));
    return line;
  }
  // The first '=' splits the line, so "a=b=c" is key a with value b=c.
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) return line;
  line.kind = IniLine::kKey;
  line.name = std::string(Trim(s.substr(0, eq)));
  std::string_view value = Trim(s.substr(eq + 1));
  // Quotes go only as a matching pair around the whole trimmed value: 'x' gives x, while "x' or a
  // lone quote stays as written.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  line.value = std::string(value);
  return line;
}

}  // namespace

// Lengths decide first. The unsigned char cast keeps UTF-8 bytes, which are negative as char, in
// the range tolower accepts.
bool IniNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile file;
  // The mark is taken off before splitting, so it never becomes part of the first line's name, and
  // it is remembered for Text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
    file.byteOrderMark_ = true;
  }
  const size_t firstBreak = text.find('\n');
  // Only the first line's ending is checked, and text with no LF at all keeps the CRLF default.
  if (firstBreak != std::string_view::npos) file.newline_ = firstBreak > 0 && text[firstBreak - 1] == '\r' ? "\r\n" : "\n";
  size_t at = 0;
  // A final LF ends the loop with no empty line after it: "a\n" gives one line, while "a\n\n"
  // gives "a" and an empty line.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(at, end - at);
    // The CR is dropped on every line, so on writing each line takes newline_, whatever ending it
    // had.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    file.lines_.push_back(Classify(raw));
    at = end + 1;
  }
  return file;
}

// Each range starts at a matching header and ends at the next header of any name, or at the end of
// the lines. With headers Main at 1, Other at 8 and main at 10 in 12 lines, Main gives (1,8) and
// (10,12).
std::vector<std::pair<size_t, size_t>> IniFile::SectionRanges(std::string_view section) const {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != IniLine::kSection || !IniNameEquals(lines_[i].name, section)) continue;
    size_t end = i + 1;
    while (end < lines_.size() && lines_[end].kind != IniLine::kSection) ++end;
    ranges.emplace_back(i, end);
    // Resumes the scan at the header that ended this range.
    i = end - 1;
  }
  return ranges;
}

bool IniFile::HasSection(std::string_view section) const { return !SectionRanges(section).empty(); }

// The first spelling of each name is kept, and later ones matching it in another case are dropped.
std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  for (const IniLine& line : lines_) {
    if (line.kind != IniLine::kSection) continue;
    bool seen = false;
    for (const std::string& name : names) seen = seen || IniNameEquals(name, line.name);
    if (!seen) names.push_back(line.name);
  }
  return names;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> names;
  for (auto [begin, end] : SectionRanges(section)) {
    for (size_t i = begin + 1; i < end; ++i) {
      if (lines_[i].kind != IniLine::kKey) continue;
      bool seen = false;
      for (const std::string& name : names) seen = seen || IniNameEquals(name, lines_[i].name);
      if (!seen) names.push_back(lines_[i].name);
    }
  }
  return names;
}

// On false, *value is left as it was.
bool IniFile::Get(std::string_view section, std::string_view key, std::string* value) const {
  for (auto [begin, end] : SectionRanges(section)) {
    for (size_t i = begin + 1; i < end; ++i) {
      if (lines_[i].kind == IniLine::kKey && IniNameEquals(lines_[i].name, key)) {
        *value = lines_[i].value;
        return true;
      }
    }
  }
  return false;
}

void IniFile::Set(std::string_view section, std::string_view key, const std::string* value) {
  auto ranges = SectionRanges(section);
  // Removing from a missing section changes nothing. Otherwise its header goes at the end, and the
  // range covers just that header.
  if (ranges.empty()) {
    if (!value) return;
    IniLine header;
    header.kind = IniLine::kSection;
    header.name = std::string(section);
    header.text = "[" + header.name + "]";
    lines_.push_back(std::move(header));
    ranges.emplace_back(lines_.size() - 1, lines_.size());
  }
  // Every line of the key goes when it is removed; the first one takes a new value.
  bool set = false;
  // Ranges and their lines are walked from the back, so an erase never shifts an index still to be
  // visited.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    for (size_t i = it->second; i-- > it->first + 1;) {
      IniLine& line = lines_[i];
      if (line.kind != IniLine::kKey || !IniNameEquals(line.name, key)) continue;
      if (!value) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!value) return;
  // Read again, so the ranges match the lines as they now stand.
  ranges = SectionRanges(section);
  for (auto [begin, end] : ranges) {
    for (size_t i = begin + 1; i < end && !set; ++i) {
      IniLine& line = lines_[i];
      if (line.kind != IniLine::kKey || !IniNameEquals(line.name, key)) continue;
      line.value = *value;
      // The line is rebuilt as name=value, with the stored name's spelling and no blanks: setting
      // LONG on "Long=0123456789" gives "Long=new".
      line.text = line.name + "=" + *value;
      set = true;
    }
    if (set) return;
  }
  // A new key goes after the last key of the first section, before the blank lines that end it.
  auto [begin, end] = ranges.front();
  size_t at = end;
  while (at > begin + 1 && lines_[at - 1].kind == IniLine::kOther && Trim(lines_[at - 1].text).empty()) --at;
  IniLine line;
  line.kind = IniLine::kKey;
  line.name = std::string(key);
  line.value = *value;
  line.text = line.name + "=" + *value;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

// Later ranges go first, so the indexes of earlier ones stay valid.
void IniFile::RemoveSection(std::string_view section) {
  auto ranges = SectionRanges(section);
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(it->first),
                 lines_.begin() + static_cast<std::ptrdiff_t>(it->second));
}

std::string IniFile::Text() const {
  // Every line, the last one too, is followed by newline_, so text without a final break gains
  // one. With no lines, the result is just the mark or nothing.
  std::string text = byteOrderMark_ ? "\xEF\xBB\xBF" : "";
  for (const IniLine& line : lines_) {
    text += line.text;
    text += newline_;
  }
  return text;
}

}  // namespace vemto_platform
