// Hostile messages against the record decoder, each decoded in a child process under an
// address-space limit of about twice the message: a count or length that the peer claims
// must not make the decoder allocate, nothing may be thrown out of it, and the peak memory
// of one message stays near twice its size.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/decoder.h"
#include "frame/wire.h"
#include "tests/support/proc_status.h"

namespace ulmar {
namespace {

using Buf = std::vector<std::uint8_t>;
using encoding::putInt;
using encoding::putUint;
using encoding::WireDef;

constexpr std::uint64_t MiB = 1u << 20;

void append(Buf& out, const Buf& b) { out.insert(out.end(), b.begin(), b.end()); }

Buf clipDefinitions() {
  Buf out;
  for (const auto& d : encoding::clipSchema()) append(out, encoding::definitionMessage(d));
  return out;
}

// A message around body: its byte count, then the body.
void appendMessage(Buf& out, const Buf& body) {
  putUint(out, body.size());
  append(out, body);
}

// body, then a count that makes it size bytes in all, then count bytes that fail as the first
// element: 0xF7 announces a nine-byte integer.
Buf claimingTheRest(Buf body, std::uint64_t size) {
  const std::uint64_t count = size - body.size() - 5;
  putUint(body, count);
  body.resize(body.size() + count, 0xF7);
  return body;
}

// The body of a Clip value message that opens with head and then claims count elements.
Buf claimingValue(const Buf& head, std::uint64_t size) {
  Buf body;
  putInt(body, 64);
  append(body, head);
  return claimingTheRest(std::move(body), size);
}

// A record definition of id 64 whose field list claims count entries.
Buf claimingDefinition(std::uint64_t size) {
  Buf body;
  putInt(body, -64);
  putUint(body, 3);  // record form
  body.insert(body.end(), {0x01, 0x00, 0x01});  // empty common part, then the field list
  return claimingTheRest(std::move(body), size);
}

// The three shapes that once took over a gigabyte for an 80 MiB payload.
Buf manyTinyDefinitions(std::uint64_t size) {
  Buf out;
  out.reserve(size);
  WireDef d;
  d.form = WireDef::List;
  d.elem = 5;
  for (std::int64_t id = 64;; ++id) {
    d.id = id;
    const Buf msg = encoding::definitionMessage(d);
    if (out.size() + msg.size() > size) break;
    append(out, msg);
  }
  return out;
}

Buf oneRecordOfManyFields(std::uint64_t size) {
  Buf body;
  putInt(body, -64);
  putUint(body, 3);
  body.insert(body.end(), {0x01, 0x00, 0x01});
  const std::uint64_t fields = (size - body.size() - 16) / 3;
  putUint(body, fields);
  body.reserve(body.size() + fields * 3 + 2);
  for (std::uint64_t i = 0; i < fields; ++i) body.insert(body.end(), {0x02, 0x04, 0x00});  // a signed integer
  body.insert(body.end(), {0x00, 0x00});
  Buf out;
  appendMessage(out, body);
  return out;
}

Buf manyEmptyFrames(std::uint64_t size) {
  Buf out = clipDefinitions();
  const std::uint64_t frames = (size - out.size() - 32) / 2;
  Buf body;
  body.reserve(2 * frames + 32);
  putInt(body, 64);
  putUint(body, 1);  // PixelMats
  putUint(body, frames);
  body.resize(body.size() + frames, 0x00);
  putUint(body, 7);  // Guids
  putUint(body, frames);
  body.resize(body.size() + frames, 0x00);
  body.push_back(0x00);
  appendMessage(out, body);
  return out;
}

Buf withDefinitions(const Buf& body) {
  Buf out = clipDefinitions();
  appendMessage(out, body);
  return out;
}

// A size of this process's status in bytes ("VmSize:", "VmRSS:", "VmHWM:"); 0 when missing.
std::uint64_t procValue(std::string_view key) {
  const long kib = ulmar::testing::statusField(::getpid(), key);
  return kib > 0 ? static_cast<std::uint64_t>(kib) * 1024 : 0;
}

enum class Form { Wire, Stream, Fed };
const char* nameOf(Form f) { return f == Form::Wire ? "wire clip" : f == Form::Stream ? "stream" : "fed"; }

// The fed form as an event loop drives it, each message a slice of data.
Result<Clip> feed(const std::shared_ptr<const Buf>& data) {
  RecordDecoder dec;
  std::size_t pos = 0;
  for (;;) {
    auto head = encoding::messageHead(std::span(*data).subspan(pos));
    if (!head) return fail(head.error());
    if (!*head || data->size() - pos - (*head)->countBytes < (*head)->size) return fail(dec.end(pos != data->size()).error());
    const std::size_t at = pos + (*head)->countBytes;
    pos = at + static_cast<std::size_t>((*head)->size);
    auto c = dec.take(Bytes(data, data->data() + at, pos - at));
    if (!c) return fail(c.error());
    if (*c) return std::move(**c);
  }
}

struct Outcome {
  bool decoded = false;     // a value came back
  bool malformed = false;   // the error wraps ErrMalformedRecord
  std::uint64_t peak = 0;   // resident bytes above those held before the decode
  char error[200] = {};
};

// Decodes data in a child process under an address-space limit of room(size of data) above
// what the child holds already.
Outcome decodeInChild(const std::function<Buf()>& make, Form form,
                      const std::function<std::uint64_t(std::uint64_t)>& room, std::string& failure) {
  int fds[2];
  if (::pipe(fds) != 0) {
    failure = "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Outcome out;
    Buf data = make();
    Buf wire;
    if (form == Form::Wire) {
      wire = {static_cast<std::uint8_t>(data.size() >> 24), static_cast<std::uint8_t>(data.size() >> 16),
              static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
      wire.reserve(4 + data.size());
      append(wire, data);
      Buf().swap(data);
    } else {
      wire.swap(data);
    }
    const std::size_t size = wire.size();
    const auto whole = std::make_shared<const Buf>(std::move(wire));
    // Where huge pages are on for every mapping, resident size would move in 2 MiB steps:
    // the peak is counted in small pages.
    (void)::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    const std::uint64_t held = procValue("VmSize:");
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = held + room(size);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // start the peak of resident memory afresh
    }
    const std::uint64_t before = procValue("VmRSS:");
    SpanReader r(*whole);
    Result<Clip> c = fail(ErrEOF);
    try {
      if (form == Form::Wire) {
        c = DecodeWireClip(r);
      } else if (form == Form::Stream) {
        RecordDecoder dec(r);
        c = dec.decode();
      } else {
        c = feed(whole);
      }
    } catch (...) {
      ::_exit(5);
    }
    const std::uint64_t peak = procValue("VmHWM:");
    out.peak = peak > before ? peak - before : 0;
    out.decoded = c.has_value();
    if (!c) {
      out.malformed = c.error().is(ErrMalformedRecord);
      std::snprintf(out.error, sizeof out.error, "%s", c.error().message().c_str());
    }
    const ssize_t w = ::write(fds[1], &out, sizeof out);
    ::_exit(w == static_cast<ssize_t>(sizeof out) ? 0 : 4);
  }
  ::close(fds[1]);
  Outcome out;
  const ssize_t got = ::read(fds[0], &out, sizeof out);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    failure = "the decoding child died of signal " + std::to_string(WTERMSIG(status));
  else if (WIFEXITED(status) && WEXITSTATUS(status) == 5)
    failure = "an exception left the decoder";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    failure = "the decoding child exited with status " + std::to_string(WEXITSTATUS(status));
  else if (got != static_cast<ssize_t>(sizeof out))
    failure = "no outcome from the decoding child";
  return out;
}

struct Case {
  const char* name;
  std::function<Buf()> make;
  std::uint64_t size;  // the message's size, near enough
};

void expectRefusedWithinTwiceTheSize(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (Form form : {Form::Wire, Form::Stream, Form::Fed}) {
      const char* formName = nameOf(form);
      std::string failure;
      // Twice the message, and room for the decoder's fixed needs.
      Outcome out = decodeInChild(c.make, form, [](std::uint64_t n) { return 2 * n + 64 * MiB; }, failure);
      if (!failure.empty()) {
        ADD_FAILURE() << c.name << " (" << formName << "): " << failure;
        continue;
      }
      EXPECT_FALSE(out.decoded) << c.name << " (" << formName << ")";
      EXPECT_TRUE(out.malformed) << c.name << " (" << formName << "): " << out.error;
      EXPECT_LE(out.peak, 2 * c.size + 16 * MiB) << c.name << " (" << formName << ")";
      std::printf("%-40s %-9s message %4llu MiB, peak %5llu MiB: %s\n", c.name, formName,
                  static_cast<unsigned long long>(c.size / MiB), static_cast<unsigned long long>(out.peak / MiB),
                  out.error);
    }
  }
}

TEST(DecodeLimits, ThreeShapesOfAnEightyMiBPayload) {
  const std::uint64_t size = MaxClipWireSize;
  expectRefusedWithinTwiceTheSize({
      {"many tiny type definitions", [=] { return manyTinyDefinitions(size); }, size},
      {"one record type of 28 million fields", [=] { return oneRecordOfManyFields(size); }, size},
      {"40 million empty frame entries", [=] { return manyEmptyFrames(size); }, size},
  });
}

TEST(DecodeLimits, ClaimedCountsDoNotAllocate) {
  // Every count and length the decoder reads, each claiming all the bytes left in its message.
  const std::uint64_t size = 32 * MiB;
  const auto value = [=](Buf head) { return [=] { return withDefinitions(claimingValue(head, size)); }; };
  expectRefusedWithinTwiceTheSize({
      {"fields of a type definition", [=] { Buf out; appendMessage(out, claimingDefinition(size)); return out; },
       size},
      {"frames", value({0x01}), size},
      {"detection maps", value({0x05}), size},
      {"entries of a detection map", value({0x05, 0x01}), size},
      {"detections under one label", value({0x05, 0x01, 0x01, 0x01, 'a'}), size},
      {"comparisons", value({0x06}), size},
      {"ids", value({0x08}), size},
      {"time stamps", value({0x0A}), size},
      {"source text", value({0x09}), size},
      {"salt", value({0x0B}), size},
      {"nested byte string", value({0x06, 0x01, 0x01}), size},
  });
}

std::size_t heapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What a stream's definitions hold for the life of its connection: one definition just under
// the limit that declares 87375 fields.
TEST(DecodeLimits, ADefinitionIsKeptInAboutItsOwnBytes) {
  const Buf msg = oneRecordOfManyFields((256 << 10) - 8);
  const auto head = encoding::messageHead(msg);
  ASSERT_TRUE(head.has_value() && head->has_value());
  const std::size_t at = (*head)->countBytes;
  const Bytes body = Bytes::copyOf(msg.data() + at, msg.size() - at);
  const std::size_t bodySize = body.size();
  RecordDecoder dec;
  // The message itself stays here: only what the decoder keeps counts.
  const std::size_t before = heapInUse();
  auto r = dec.take(body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LE(heapInUse() - before, 2 * bodySize);
}

TEST(DecodeLimits, RunningOutOfMemoryIsAnError) {
  // A sound clip of three million time stamps, decoded with room for its message but not
  // for its value: the decoder reports the failed allocation and throws nothing.
  const auto make = [] {
    Buf body;
    putInt(body, 64);
    putUint(body, 10);  // Timestamps
    putUint(body, 3'000'000);
    for (int i = 0; i < 3'000'000; ++i) putUint(body, 1700000000000000000ull + i);
    body.push_back(0x00);
    return withDefinitions(body);
  };
  for (Form form : {Form::Wire, Form::Stream, Form::Fed}) {
    std::string failure;
    // The fed form decodes out of the input itself, the others read it into a buffer first.
    const auto room = [form](std::uint64_t n) { return form == Form::Fed ? 8 * MiB : n + n / 2 + 4 * MiB; };
    Outcome out = decodeInChild(make, form, room, failure);
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_FALSE(out.decoded);
    EXPECT_FALSE(out.malformed) << out.error;
    EXPECT_NE(std::string(out.error).find("memory"), std::string::npos) << out.error;
    std::printf("%s: %s\n", nameOf(form), out.error);
  }
}

}  // namespace
}  // namespace ulmar
