// Writes the seed corpus of the record decoder fuzzer: encoded clips of every shape.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "encoding/definition.h"
#include "encoding/encoder.h"
#include "encoding/message.h"
#include "encoding/scalar.h"
#include "tests/support/clips.h"

using namespace ulmar;

// Writes b to DIR/name as raw bytes, replacing any file of that name.
static void save(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& b) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int main(int argc, char** argv) {
  // Exactly one argument, the output directory, is accepted; anything else prints the usage line
  // and exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  save(dir, "empty-clip", *encodeClip(Clip{}));

  Clip sized;
  sized.Width = 640;
  sized.Height = 480;
  save(dir, "width-height", *encodeClip(sized));

  Clip faces;
  Detection d;
  d.DetectionTitle = "face.xml";
  d.DetectionMajorVersion = 1;
  d.DetectionRegion = {{10, 20}, {30, 40}};
  d.DetectionCertainty = 1.0f;
  Detection eye = d;
  eye.DetectionTitle = "eye.xml";
  // The map holds two detections under face.xml and one under eye.xml; the second list entry is
  // null, so the seed also carries an entry with no map.
  faces.Detections = {std::make_shared<DetectionMap>(DetectionMap{{"face.xml", {d, d}}, {"eye.xml", {eye}}}),
                      nullptr};
  save(dir, "detections", *encodeClip(faces));

  Clip full = ulmar::testing::patternClip({4, 2, 3, 2}, "ulmar--cam/0");
  // Refers to the first two guids of the pattern clip, so patternClip must give it at least two.
  full.Comparisons = {{full.Guids[0], full.Guids[1], 42, 25}};
  full.Salt = Bytes::copyOf("0123456789abcdef");
  full.PBKDF2Iter = 600000;
  // Copies the list of shared pointers, so full and faces share the same map and the same null
  // entry.
  full.Detections = faces.Detections;
  save(dir, "full-clip", *encodeClip(full));

  std::vector<std::uint8_t> stream;
  VectorWriter w(stream);
  // All three clips go through one encoder into one buffer, giving a multi-clip stream for the
  // fuzzer's decode loop; each encode result is discarded.
  RecordEncoder enc(w);
  for (const Clip* c : {&full, &sized, &faces}) (void)enc.encode(*c);
  save(dir, "stream", stream);

  // Definitions of other shapes: array, self-encoding, self-referential list, then a value.
  using encoding::WireDef;
  std::vector<std::uint8_t> odd;
  WireDef clip;
  clip.id = 70;
  clip.form = WireDef::Record;
  clip.name = "Clip";
  clip.fields = {{"Width", 3}, {"Arr", 71}, {"Opaque", 72}, {"Deep", 73}, {"M", 74}};
  WireDef arr;
  arr.id = 71;
  arr.form = WireDef::Array;
  arr.elem = 2;
  arr.len = 2;
  WireDef opaque;
  opaque.id = 72;
  opaque.form = WireDef::SelfEncoding;
  opaque.selfForm = 6;
  WireDef deep;
  deep.id = 73;
  deep.form = WireDef::List;
  // Its element type is its own id, 73.
  deep.elem = 73;
  WireDef m;
  m.id = 74;
  m.form = WireDef::Map;
  m.key = 2;
  m.elem = 5;
  // deep is written first, and clip before arr, opaque and m, so the stream names types 71, 72 and
  // 74 before defining them.
  for (const auto& def : {deep, clip, arr, opaque, m}) {
    auto msg = encoding::definitionMessage(def);
    odd.insert(odd.end(), msg.begin(), msg.end());
  }
  auto value = encoding::valueMessage(70, {0x01, 0x05, 0x01, 0x02, 0x02, 0x04, 0x01, 0x02, 0x41, 0x42, 0x01,
                                              0x01, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01, 0x61, 0x00});
  odd.insert(odd.end(), value.begin(), value.end());
  save(dir, "other-shapes", odd);

  // The most types a stream may define, spread over two values, the last of them one too many.
  std::vector<std::uint8_t> many = *encodeClip(sized);
  // The last 12 bytes of the sized clip's encoding are kept so the same tail can be appended twice
  // more: once after id 600 and once at the end.
  const std::vector<std::uint8_t> sizedValue(many.end() - 12, many.end());
  // Ids 100 to 1113, each a list of element type 5.
  for (std::int64_t id = 100; id < 100 + 1014; ++id) {
    WireDef l;
    l.id = id;
    l.form = WireDef::List;
    l.elem = 5;
    auto msg = encoding::definitionMessage(l);
    many.insert(many.end(), msg.begin(), msg.end());
    if (id == 600) many.insert(many.end(), sizedValue.begin(), sizedValue.end());
  }
  many.insert(many.end(), sizedValue.begin(), sizedValue.end());
  save(dir, "many-definitions", many);

  // Counts that claim every byte left in their message: a record's fields, then frames.
  std::vector<std::uint8_t> claims = *encodeClip(Clip{});
  // Resized to exactly 646 bytes before the hand-built messages are appended.
  claims.resize(646);
  std::vector<std::uint8_t> def = {0xFF, 0xC7, 0x03, 0x01, 0x00, 0x01, 40};
  def.resize(def.size() + 40, 0xF7);
  // Each hand-built message is preceded by its length in one byte; def is 7 + 40 = 47 bytes, and
  // the cast would wrap any length over 255.
  claims.push_back(static_cast<std::uint8_t>(def.size()));
  claims.insert(claims.end(), def.begin(), def.end());
  std::vector<std::uint8_t> body;
  encoding::putInt(body, 64);
  body.push_back(0x01);
  encoding::putUint(body, 40);
  body.resize(body.size() + 40, 0xF7);
  claims.push_back(static_cast<std::uint8_t>(body.size()));
  claims.insert(claims.end(), body.begin(), body.end());
  save(dir, "claimed-counts", claims);
  return 0;
}
