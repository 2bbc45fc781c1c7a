#pragma once
// The self-describing binary record encoding in which a Clip travels: type definition
// messages, then value messages. The encoder sends the fixed schema of Clip; the decoder
// decodes by whatever definitions its stream carries and matches record fields by name.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/bytes.h"
#include "frame/encoding_definitions.h"
#include "frame/encoding_message.h"
#include "frame/frame.h"
#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/io.h"

namespace ulmar {

// One per stream and output: the first encode sends the eleven type definitions of Clip,
// every encode then sends one value message. Each message goes to the output in one write.
class RecordEncoder {
 public:
  explicit RecordEncoder(Writer& out) : out_(out) {}
  // An output error is returned as it is; the output is then unusable.
  Result<> encode(const Clip& c);

 private:
  Writer& out_;
  bool sentTypes_ = false;
};

// A fresh encoder's bytes for one clip: all eleven definitions, then the value.
Result<std::vector<std::uint8_t>> encodeClip(const Clip& c);
// The same bytes appended to out (the pixels are copied once, straight into out).
Result<> appendEncodedClip(std::vector<std::uint8_t>& out, const Clip& c);
// The same bytes in a buffer of their exact size, with no zeroing before the copy.
Result<LargeBuffer> encodeClipBuffer(const Clip& c);

namespace recordwire {
struct DecodeState;
}

// One per stream. decode() reads definitions until a value message and returns that value.
// At the normal end of the stream (no byte of a new message and no definition read in the
// call) it fails with ErrEOF; when the source ends anywhere else, with ErrUnexpectedEOF.
// Running out of memory is an error too; nothing is thrown. Other failures wrap
// ErrMalformedRecord, among them a value that would take far more memory than its message
// and a stream that defines more types than any sender needs. After a failure the decoder
// only fails again.
class RecordDecoder {
 public:
  // Each message is read into its own buffer, grown as its bytes arrive; a decoded clip's
  // large byte strings are slices of that buffer, short ones (ids, salt) copies.
  explicit RecordDecoder(Reader& in);
  // Decodes straight out of whole: a decoded clip's large byte strings are slices of it.
  explicit RecordDecoder(Bytes whole);
  // Fed form, for a caller that frames the stream itself (an event loop that must not block
  // on a read): no source of its own; take() and end() stand for decode().
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  Result<Clip> decode();

  // Fed form: one whole message, its byte count (recordwire::messageHead) removed. A type
  // definition is stored and yields no clip; a value yields its clip, as decode() would.
  Result<std::optional<Clip>> take(Bytes message);
  // Fed form: the stream has ended, inside a message when partial. ErrEOF where decode()
  // would see the normal end, else the failure decode() would give.
  Result<> end(bool partial);
  // Refuses a definition message of size bytes, whose body starts with head, that the
  // stream has no room for, before the rest of it is read (the fed form's caller asks).
  // True once the message is admitted; false while head is too short to tell, so that the
  // caller asks again with more of it.
  Result<bool> admit(std::uint64_t size, std::span<const std::uint8_t> head) const;

  // Decodes the next value into any record described by recordwire::RecordSchema
  // (frame/encoding_schema.h; the definition is in frame/encoding_decode.h).
  template <class T>
  Result<T> decodeAs();

 private:
  struct ValueMessage {
    Bytes body;
    std::size_t offset = 0;  // just past the type id
    std::int64_t typeId = 0;
  };
  Result<ValueMessage> nextValue();
  // Stores a definition (nothing comes back) or returns the value message.
  Result<std::optional<ValueMessage>> classify(Bytes body);
  Result<Bytes> nextMessage(bool definitionsRead);
  Result<> define(const Bytes& body, std::size_t offset, std::int64_t id);

  Reader* in_ = nullptr;
  Bytes whole_;
  std::size_t pos_ = 0;
  std::unique_ptr<recordwire::DecodeState> state_;
  std::optional<Error> failed_;
  bool definitionsPending_ = false;  // fed form: definitions taken since the last value
};

}  // namespace ulmar
