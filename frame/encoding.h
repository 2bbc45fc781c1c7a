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
#include "frame/frame.h"
#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/io.h"

namespace ulmar {

// Wrapped by every decoding failure that is not an end of the source.
inline const Error ErrMalformedRecord{"malformed record encoding"};

// Neither side handles a message of this many bytes or more.
inline constexpr std::uint64_t maxRecordMessage = std::uint64_t{1} << 33;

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
  // (definition in frame/encoding_decode.h).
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

// Building blocks of the wire format, for peers and tests that write streams by hand.
namespace recordwire {

// The byte count in front of a message: how many bytes it takes and the message's size.
struct MessageHead {
  std::size_t countBytes = 0;
  std::uint64_t size = 0;
};
// Reads the byte count at the start of bytes; nothing while bytes are too few to hold it. A
// count that no message may have fails as decode() fails on it.
Result<std::optional<MessageHead>> messageHead(std::span<const std::uint8_t> bytes);

// The body of one message, read as its bytes arrive. The size a message announces is only a
// claim, so its buffer starts small and doubles up to that size as bytes come in.
class GrowingMessage {
 public:
  explicit GrowingMessage(std::uint64_t size) : size_(size) {}

  // Room for the next bytes, one or more while the message lacks any, never past its size;
  // the first call makes room for atLeast of them at least. Fails when no memory is left.
  Result<std::span<std::uint8_t>> room(std::size_t atLeast = 1);
  // n bytes were written into room().
  void commit(std::size_t n) { got_ += n; }

  std::uint64_t size() const { return size_; }
  std::span<const std::uint8_t> received() const { return {buf_.data(), got_}; }
  bool complete() const { return got_ == size_; }
  // The whole message, once complete; the buffer goes with it.
  Bytes take();

 private:
  LargeBuffer buf_;  // its size is the room made so far
  std::size_t got_ = 0;
  std::uint64_t size_;
};

void putUint(std::vector<std::uint8_t>& out, std::uint64_t x);
void putInt(std::vector<std::uint8_t>& out, std::int64_t n);
void putFloat(std::vector<std::uint8_t>& out, double v);
void putString(std::vector<std::uint8_t>& out, std::string_view s);

// One type definition as it travels.
struct WireDef {
  enum Form { Array = 0, List = 1, Record = 2, Map = 3, SelfEncoding = 4 };
  std::int64_t id = 0;
  Form form = Record;
  std::string name;
  std::int64_t elem = 0;  // list and array element, map value
  std::int64_t key = 0;   // map key
  std::int64_t len = 0;   // array length
  std::vector<std::pair<std::string, std::int64_t>> fields;  // record: name and type id
  int selfForm = 4;       // 4, 5 or 6 for the self-encoding forms
};

// A whole definition message: byte count, negative id, definition record.
std::vector<std::uint8_t> definitionMessage(const WireDef& def);
// A whole value message around an encoded value body (type id and value).
std::vector<std::uint8_t> valueMessage(std::int64_t typeId, const std::vector<std::uint8_t>& value);

// Clip's eleven definitions in the order a fresh encoder sends them.
const std::vector<WireDef>& clipSchema();

}  // namespace recordwire

}  // namespace ulmar
