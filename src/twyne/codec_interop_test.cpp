// Our codec frames against the testbed gateway's codecs, written apart from ours: each side
// decodes what the other encodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "twyne/codec_manager.h"
#include "twyne/codec_test_util.h"

using namespace codec_test;

namespace {

// For each <name>.plain: checks every <name>.ours.<id in hex> with the testbed's strict decoder
// and writes the testbed's own frames as <name>.theirs.<id in hex>; the failures go to "result".
const char kTestbedScript[] = R"(
import os, sys
sys.path.insert(0, sys.argv[1])
from tbed import codecs, twyne
d = sys.argv[2]
bad = []
for name in sorted(os.listdir(d)):
    if not name.endswith('.plain'):
        continue
    base = name[:-len('.plain')]
    plain = open(os.path.join(d, name), 'rb').read()
    for f in sorted(os.listdir(d)):
        if f.startswith(base + '.ours.'):
            msgid = int(f.rsplit('.', 1)[1], 16)
            try:
                if codecs.decode(msgid, open(os.path.join(d, f), 'rb').read()) != plain:
                    bad.append(f + ': decodes to other bytes')
            except codecs.CodecError as e:
                bad.append('%s: %s' % (f, e))
    theirs = [(twyne.CODEC_LZO, codecs.lzo_chunks(plain)), codecs.bzip2_frame(plain)]
    if len(plain) > 0:
        theirs.append((twyne.CODEC_FEC_LZO, codecs.fec_block(plain)[0]))
    for msgid, payload in theirs:
        open(os.path.join(d, '%s.theirs.%x' % (base, msgid)), 'wb').write(payload)
open(os.path.join(d, 'result'), 'w').write('\n'.join(bad))
)";

// Formats an id as lowercase hex with no prefix, the same way the script names its files with '%x'
// and reads them back with int(..., 16), so both sides agree on every file name.
std::string hex(DWORD id) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", id);
  return text;
}

// Writes each sample's plain bytes and our three encodings of it, then runs the script once to
// check ours and write theirs, then decodes theirs with our codecs. The script lists the directory
// only once, so every .ours file must exist before it runs.
TEST(CodecInteropTest, TestbedCodecsAndOursReadEachOther) {
  UCodecManager& manager = UCodecManager::Init();
  ToolFiles files;
  struct Sample {
    const char* name;
    Kind kind;
    size_t size;
  } samples[] = {
      {"text1", Kind::Text, 1},       {"text100", Kind::Text, 100},   {"text65535", Kind::Text, 65535},
      {"zero16", Kind::Zero, 16},     {"zero65535", Kind::Zero, 65535}, {"random2000", Kind::Random, 2000},
      {"random65535", Kind::Random, 65535},
  };
  std::vector<std::string> ourFiles;
  for (const Sample& s : samples) {
    // The second loop regenerates the sample with these same arguments instead of keeping it, and
    // its comparison relies on getting the same bytes.
    const std::vector<BYTE> data = sample(s.kind, s.size, 21);
    ToolFiles::write(files.path(std::string(s.name) + ".plain"), data);
    for (DWORD id : {COMPRESSION_LZO_CODEC, COMPRESSION_BZIP2_CODEC, COMPRESSION_FECLZO_CODEC}) {
      UAutoRefPtr<UFrame> frame = manager.getCodec(id)->encode(bufferOf(data));
      // The file is named by the id in the frame's header, not the id of the codec that was asked.
      // The script decodes each file by the id in its name.
      const DWORD sent = frame->getHeader()->getMsgId();
      ToolFiles::write(files.path(std::string(s.name) + ".ours." + hex(sent)), bytesOf(*frame->getPayload()));
    }
  }
  // A zero exit status only shows that the script ran to the end. The failures it finds for
  // individual files are written to "result" and checked on the next lines. The -B flag keeps
  // Python from writing bytecode files into the testbed directory.
  ASSERT_EQ(0, vemto_platform::RunProgram({"/usr/bin/python3", "-B", "-c", kTestbedScript, VEMTO_TESTBED_DIR, files.dir()}));
  const std::vector<BYTE> failures = ToolFiles::read(files.path("result"));
  // An empty result file means every .ours file decoded to exactly its .plain bytes.
  EXPECT_EQ("", std::string(failures.begin(), failures.end()));

  for (const Sample& s : samples) {
    const std::vector<BYTE> data = sample(s.kind, s.size, 21);
    // Both bzip2 ids are tried, because the script names its bzip2 file by whichever id its frame
    // carries. Every sample here is at least one byte long, so the script also writes an FEC file
    // for each one.
    for (DWORD id : {COMPRESSION_LZO_CODEC, COMPRESSION_BZIP2_CODEC, COMPRESSION_BZIP2_CODEC_NULL, COMPRESSION_FECLZO_CODEC}) {
      const std::string file = files.path(std::string(s.name) + ".theirs." + hex(id));
      if (!std::filesystem::exists(file)) continue;  // bzip2 sends one of its two ids
      std::string error;
      // The failure message names the file and carries the decoder's error text.
      EXPECT_EQ(data, decodeFrame(*manager.getCodec(id), id, ToolFiles::read(file), error)) << file << " " << error;
    }
  }
}

}  // namespace
