#pragma once
// The record decoder: a stream's type definitions kept, its values read into local records
// whose fields it matches by name, so that a sender may number, order and extend its types as
// it likes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/message.h"
#include "encoding/stream.h"
#include "encoding/values.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "platform/error.h"
#include "platform/io.h"

namespace ulmar {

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

  // Fed form: one whole message, its byte count (encoding::messageHead) removed. A type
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

  // Decodes the next value into any record described by encoding::RecordSchema
  // (encoding/records.h).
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
  std::unique_ptr<encoding::StreamState> state_;
  std::optional<Error> failed_;
  bool definitionsPending_ = false;  // fed form: definitions taken since the last value
};

template <class T>
Result<T> RecordDecoder::decodeAs() {
  if (failed_) return fail(*failed_);
  Result<T> r = encoding::catchingFaults([&]() -> Result<T> {
    if (!state_) state_ = std::make_unique<encoding::StreamState>();
    auto msg = nextValue();
    if (!msg) return fail(msg.error());
    return encoding::decodeTop<T>(*state_, msg->body, msg->offset, msg->typeId);
  });
  if (!r && !r.error().is(ErrEOF)) failed_ = r.error();
  return r;
}

}  // namespace ulmar
