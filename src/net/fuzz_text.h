// Fuzz input as text: the first byte chooses whether the rest is read as UTF-16 units (pairs
// of bytes) or one unit per byte, so that both wide characters and the narrowing of high bytes
// are reached. For the libFuzzer targets of this folder only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::u16string FuzzText(const uint8_t* data, size_t size) {
  std::u16string text;
  if (size == 0) return text;
  bool wide = data[0] & 1;
  ++data;
  --size;
  if (wide) {
    for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  } else {
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char16_t>(data[i]));
  }
  // An embedded terminator would end the text early for every wide-text function: cut there.
  size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return text;
}
