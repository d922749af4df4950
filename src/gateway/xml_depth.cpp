#include "gateway/xml_depth.h"

#include <cstring>

// The scan follows the grammar of the property tree's XML reader step by step (names, attribute
// quoting, comments, CDATA, processing instructions, the document type and other "<!" nodes) so
// that it opens exactly the elements the reader would open. Where the reader would stop with an
// error the scan refuses too, so what it accepts never nests deeper than it counted.
namespace {

bool Space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool NameChar(char c) { return c != '\0' && !Space(c) && c != '/' && c != '>' && c != '?'; }
bool AttributeNameChar(char c) {
  return c != '\0' && !Space(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!';
}

class Scan {
 public:
  Scan(const char* text, size_t length) : p_(text), end_(text + length) {
    // The reader sees the text up to its first zero byte.
    if (const void* zero = std::memchr(text, 0, length)) end_ = static_cast<const char*>(zero);
  }

  // The element nesting stays within maxDepth and nothing the reader would refuse came first.
  bool Within(int maxDepth) {
    if (At(0) == '\xEF' && At(1) == '\xBB' && At(2) == '\xBF') p_ += 3;
    int depth = 0;
    for (;;) {
      if (depth == 0) {
        while (Space(At(0))) ++p_;
        if (p_ >= end_) return true;
        if (*p_ != '<') return false;
        ++p_;
      } else {
        const void* open = std::memchr(p_, '<', static_cast<size_t>(end_ - p_));
        if (!open) return false;  // an element left open
        p_ = static_cast<const char*>(open) + 1;
        if (At(0) == '/') {
          ++p_;
          while (NameChar(At(0))) ++p_;
          while (Space(At(0))) ++p_;
          if (At(0) != '>') return false;
          ++p_;
          --depth;
          continue;
        }
      }
      int opened = 0;
      if (!Node(opened)) return false;
      if (opened < 0) {  // an empty-element tag
        if (depth + 1 > maxDepth) return false;
      } else if (opened > 0) {
        if (++depth > maxDepth) return false;
      }
    }
  }

 private:
  char At(size_t i) const { return p_ + i < end_ ? p_[i] : '\0'; }

  bool SkipPast(const char* literal) {
    const size_t n = std::strlen(literal);
    for (; p_ + n <= end_; ++p_)
      if (std::memcmp(p_, literal, n) == 0) {
        p_ += n;
        return true;
      }
    return false;
  }

  // One node after its "<": opened is 1 for a start tag, -1 for an empty-element tag, 0 for
  // anything that holds no elements. False where the reader would fail.
  bool Node(int& opened) {
    opened = 0;
    if (At(0) == '?') {
      ++p_;
      return SkipPast("?>");
    }
    if (At(0) == '!') {
      if (At(1) == '-' && At(2) == '-') {
        p_ += 3;
        return SkipPast("-->");
      }
      if (At(1) == '[' && At(2) == 'C' && At(3) == 'D' && At(4) == 'A' && At(5) == 'T' && At(6) == 'A' &&
          At(7) == '[') {
        p_ += 8;
        return SkipPast("]]>");
      }
      if (At(1) == 'D' && At(2) == 'O' && At(3) == 'C' && At(4) == 'T' && At(5) == 'Y' && At(6) == 'P' &&
          At(7) == 'E' && Space(At(8))) {
        p_ += 9;
        while (At(0) != '>') {
          if (At(0) == '\0') return false;
          if (At(0) == '[') {
            ++p_;
            for (int level = 1; level > 0; ++p_) {
              if (At(0) == '\0') return false;
              if (At(0) == '[') ++level;
              else if (At(0) == ']') --level;
            }
          } else {
            ++p_;
          }
        }
        ++p_;
        return true;
      }
      ++p_;
      return SkipPast(">");
    }
    const char* name = p_;
    while (NameChar(At(0))) ++p_;
    if (p_ == name) return false;
    while (Space(At(0))) ++p_;
    while (AttributeNameChar(At(0))) {
      while (AttributeNameChar(At(0))) ++p_;
      while (Space(At(0))) ++p_;
      if (At(0) != '=') return false;
      ++p_;
      while (Space(At(0))) ++p_;
      const char quote = At(0);
      if (quote != '"' && quote != '\'') return false;
      ++p_;
      const void* close = std::memchr(p_, quote, static_cast<size_t>(end_ - p_));
      if (!close) return false;
      p_ = static_cast<const char*>(close) + 1;
      while (Space(At(0))) ++p_;
    }
    if (At(0) == '>') {
      ++p_;
      opened = 1;
      return true;
    }
    if (At(0) == '/' && At(1) == '>') {
      p_ += 2;
      opened = -1;
      return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool XmlNestingWithin(const char* text, size_t length, int maxDepth) {
  if (!text) return length == 0;
  return Scan(text, length).Within(maxDepth);
}
