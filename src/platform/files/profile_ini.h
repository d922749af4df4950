// The INI text behind the profile-string functions: read into lines that remember their own
// text, changed by section and key, and written back with every untouched line as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemto_platform {

struct IniLine {
  enum Kind { kOther, kSection, kKey };
  Kind kind = kOther;
  std::string name;   // the section's or key's name, trimmed
  std::string value;  // a key's value, trimmed and out of its matching quotes
  std::string text;   // the line as it stands in the file, without its line break
};

class IniFile {
 public:
  // Reads UTF-8 text (a leading byte-order mark is set aside, and written back); lines end at
  // LF, a CR before it is dropped. Nothing in the text is refused: a line that is no section and no key is kept as
  // other text.
  static IniFile Parse(std::string_view text);

  // Names match without regard to ASCII case. Lines before the first section belong to none.
  bool HasSection(std::string_view section) const;
  std::vector<std::string> Sections() const;
  // The keys of the section in file order (repeated keys once, the first one counts).
  std::vector<std::string> Keys(std::string_view section) const;
  // The first value of the key in the first section of that name; false when missing.
  bool Get(std::string_view section, std::string_view key, std::string* value) const;

  // Sets, adds, or (value null) removes a key; adds the section at the end when missing.
  void Set(std::string_view section, std::string_view key, const std::string* value);
  // Removes every section of that name with its lines.
  void RemoveSection(std::string_view section);

  // The text to write: the lines with the line break the file used (CRLF for a new file).
  std::string Text() const;

 private:
  // Line ranges [begin, end) of the sections of that name, in file order.
  std::vector<std::pair<size_t, size_t>> SectionRanges(std::string_view section) const;

  std::vector<IniLine> lines_;
  std::string newline_ = "\r\n";
  bool byteOrderMark_ = false;
};

// Whether the two names match without regard to ASCII case.
bool IniNameEquals(std::string_view a, std::string_view b);

}  // namespace vemto_platform
