// Tests only: sample payloads, buffer conversions and a logger that many threads may write to.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "base/xbuf.h"
#include "platform/types.h"
#include "platform/utf.h"
#include "twyne/stream_filter.h"

namespace codec_test {

enum class Kind { Random, Text, Zero };

inline const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Random: return "random";
    case Kind::Text: return "text";
    case Kind::Zero: return "zero";
  }
  return "?";
}

inline std::vector<BYTE> sample(Kind kind, size_t size, unsigned seed = 1) {
  std::vector<BYTE> out(size, 0);
  std::mt19937 rng(seed);
  if (kind == Kind::Random) {
    for (auto& b : out) b = static_cast<BYTE>(rng());
  } else if (kind == Kind::Text) {
    static const char* const words[] = {"tunnel ", "gateway ", "session ", "frame ", "codec ", "the ", "and ",
                                        "compress ", "stream\n", "of ", "payload ", "bytes, ", "LZO ", "bzip2 "};
    size_t i = 0;
    while (i < size) {
      const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
      for (; *w && i < size; ++w) out[i++] = static_cast<BYTE>(*w);
    }
  }
  return out;
}

// A buffer holding the bytes in pieces of at most `piece` bytes (0: one piece), so that codecs
// see input spread over many chunks as it comes off a socket.
inline UAutoRefPtr<UXBuf> bufferOf(const std::vector<BYTE>& bytes, size_t piece = 0) {
  UAutoRefPtr<UXBuf> buf(UXBuf::create());
  if (bytes.empty()) return buf;
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    UAutoRefPtr<UXBufChunk> chunk(new UXBufChunk(bytes.data() + at, static_cast<LONG>(n), static_cast<LONG>(n)));
    buf->addChunk(chunk.get());
  }
  return buf;
}

// The buffer's bytes, left in place.
inline std::vector<BYTE> bytesOf(const UXBuf& buf) {
  std::vector<BYTE> out;
  out.reserve(static_cast<size_t>(buf.m_total));
  UXBuf::POSITION pos = buf.getHeadPosition();
  while (pos) {
    UXBufChunk* chunk = buf.getNextChunk(pos);
    out.insert(out.end(), chunk->getData(), chunk->getData() + chunk->getLength());
  }
  return out;
}

inline DWORD wordAt(const std::vector<BYTE>& b, size_t at) {
  return (static_cast<DWORD>(b[at]) << 24) | (static_cast<DWORD>(b[at + 1]) << 16) | (static_cast<DWORD>(b[at + 2]) << 8) |
         b[at + 3];
}

inline void putWord(std::vector<BYTE>& b, DWORD w) {
  b.push_back(static_cast<BYTE>(w >> 24));
  b.push_back(static_cast<BYTE>(w >> 16));
  b.push_back(static_cast<BYTE>(w >> 8));
  b.push_back(static_cast<BYTE>(w));
}

inline std::string messageOf(const UException& e) {
  return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(e.getMessage()));
}

// Decodes a frame of the given id made of the payload (cut into pieces as bufferOf does): the
// bytes, or nothing with `error` holding the failure's text.
inline std::vector<BYTE> decodeFrame(UStreamFilter& codec, DWORD id, const std::vector<BYTE>& payload, std::string& error,
                                     size_t piece = 0) {
  UAutoRefPtr<UFrame> frame(new UFrame(static_cast<twyne_msgid>(id), bufferOf(payload, piece)));
  UAutoRefPtr<UFrame> reply;
  error.clear();
  try {
    return bytesOf(*codec.decode(frame, reply));
  } catch (const UException& e) {
    error = messageOf(e);
    return {};
  }
}

// A scratch folder for the files the outside tools read and write, removed with its contents.
class ToolFiles {
 public:
  ToolFiles() {
    std::random_device random;
    for (int attempt = 0; m_dir.empty(); ++attempt) {
      const std::filesystem::path dir =
          std::filesystem::temp_directory_path() / ("vemto-codec-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(dir)) m_dir = dir.string();
      if (attempt > 100) throw std::runtime_error("no scratch folder");
    }
  }
  ~ToolFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }
  const std::string& dir() const { return m_dir; }
  static void write(const std::string& file, const std::vector<BYTE>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<BYTE> read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_dir;
};

// A recording logger whose records may come from many threads at once.
class LockedLog : public URecordingLog {
 public:
  explicit LockedLog(int level = 63) : URecordingLog(level) {}
  int WriteLogLine(LPCWSTR record) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    return URecordingLog::WriteLogLine(record);
  }
  int count(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  std::mutex m_mutex;
};

}  // namespace codec_test
