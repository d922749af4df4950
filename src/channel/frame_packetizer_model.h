// A plain model of the frame packetizer for its tests and fuzz target: the whole stream at
// once, byte by byte, without a cache. It gives the writes the packetizer hands on (frames and
// runs of stray bytes), how many bytes it still holds at the end of the stream, and how many
// single stray bytes it dropped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace packetizer_model {

struct Token {
  bool frame;
  std::string bytes;
};

struct Result {
  std::vector<Token> tokens;  // adjacent stray runs merged
  size_t pending = 0;         // bytes held at the end of the stream
  size_t dropped = 0;         // single stray bytes dropped before a frame, or held before a marker
};

inline void addStray(Result& r, const std::string& bytes) {
  if (bytes.empty()) return;
  if (!r.tokens.empty() && !r.tokens.back().frame)
    r.tokens.back().bytes += bytes;
  else
    r.tokens.push_back({false, bytes});
}

// Stray bytes before a frame: one alone is dropped.
inline void strayBeforeFrame(Result& r, const std::string& bytes) {
  if (bytes.size() == 1)
    ++r.dropped;
  else
    addStray(r, bytes);
}

inline Result Hdlc(const std::string& s, size_t cacheSize = 4000) {
  const char flag = 0x7E;
  Result r;
  size_t pos = 0;
  const size_t n = s.size();
  while (pos < n) {
    size_t opener = pos;
    while (opener + 1 < n && s[opener + 1] == flag) ++opener;
    const std::string skipped = s.substr(pos, opener - pos);
    if (opener + 1 >= n) {  // nothing behind the opener yet
      if (skipped.size() >= 2) addStray(r, skipped);
      r.pending = (skipped.size() == 1 ? 1 : 0) + 1;
      return r;
    }
    size_t close = opener + 1;
    while (close < n && s[close] != flag) ++close;
    if (close < n) {
      strayBeforeFrame(r, skipped);
      r.tokens.push_back({true, s.substr(opener, close + 1 - opener)});
      pos = close + 1;
      continue;
    }
    if (n - opener <= cacheSize) {
      strayBeforeFrame(r, skipped);
      r.pending = n - opener;
    } else {
      addStray(r, s.substr(pos));
    }
    return r;
  }
  return r;
}

inline Result Fast(const std::string& s) {
  const unsigned char marker = 0xB7;
  Result r;
  const size_t n = s.size();
  size_t strayStart = 0, pos = 0;
  while (pos < n) {
    size_t i = pos;
    while (i < n && static_cast<unsigned char>(s[i]) != marker) ++i;
    if (i == n) break;
    if (n - i < 4) {
      const std::string stray = s.substr(strayStart, i - strayStart);
      if (stray.size() >= 2) addStray(r, stray);
      if (stray.size() == 1) ++r.dropped;
      r.pending = (stray.size() == 1 ? 1 : 0) + (n - i);
      return r;
    }
    const size_t length = static_cast<unsigned char>(s[i + 2]) * 256u + static_cast<unsigned char>(s[i + 3]);
    if (length > 2000) {
      pos = i + 1;
      continue;
    }
    strayBeforeFrame(r, s.substr(strayStart, i - strayStart));
    if (n - i >= length + 4) {
      r.tokens.push_back({true, s.substr(i, length + 4)});
      pos = strayStart = i + length + 4;
      continue;
    }
    r.pending = n - i;
    return r;
  }
  addStray(r, s.substr(strayStart));
  return r;
}

// Whether recorded writes (each one transport write) are the model's tokens: a frame is one
// write; a stray run may come in several writes.
inline bool Matches(const std::vector<std::string>& writes, const std::vector<Token>& tokens, std::string* why) {
  size_t w = 0;
  for (size_t t = 0; t < tokens.size(); ++t) {
    const Token& token = tokens[t];
    if (token.frame) {
      if (w >= writes.size() || writes[w] != token.bytes) {
        if (why) *why = "frame " + std::to_string(t) + " differs at write " + std::to_string(w);
        return false;
      }
      ++w;
      continue;
    }
    std::string joined;
    while (joined.size() < token.bytes.size() && w < writes.size()) joined += writes[w++];
    if (joined != token.bytes) {
      if (why) *why = "stray run " + std::to_string(t) + " differs before write " + std::to_string(w);
      return false;
    }
  }
  if (w != writes.size()) {
    if (why) *why = "extra writes from " + std::to_string(w);
    return false;
  }
  return true;
}

}  // namespace packetizer_model
