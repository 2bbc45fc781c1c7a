#include "encoding/decoder.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "encoding/scalar.h"

namespace ulmar {
using namespace encoding;

// The state is made by the first decode, where running out of memory is an error value.
RecordDecoder::RecordDecoder(Reader& in) : in_(&in) {}
RecordDecoder::RecordDecoder(Bytes whole) : whole_(std::move(whole)) {}
RecordDecoder::RecordDecoder() = default;
RecordDecoder::~RecordDecoder() = default;

Result<Clip> RecordDecoder::decode() { return decodeAs<Clip>(); }

namespace {

Error unexpectedEnd() {
  return Error::wrapping("record decoding: the data ends inside a message", ErrUnexpectedEOF);
}

// Reads from r, where the stream must go on: its end is an unexpected one.
Result<> readOn(Reader& r, std::span<std::uint8_t> buf) {
  auto got = readFull(r, buf);
  if (!got && (got.error().is(ErrEOF) || got.error().is(ErrUnexpectedEOF))) return fail(unexpectedEnd());
  return got;
}

}  // namespace

Result<Bytes> RecordDecoder::nextMessage(bool definitionsRead) {
  if (!in_) {
    if (pos_ == whole_.size()) return fail(definitionsRead ? unexpectedEnd() : ErrEOF);
    auto head = messageHead(std::span(whole_.data(), whole_.size()).subspan(pos_));
    if (!head) return fail(head.error());
    if (!*head) return fail(unexpectedEnd());
    const std::size_t at = pos_ + (*head)->countBytes;
    const std::uint64_t size = (*head)->size;
    if (size > whole_.size() - at) return fail(unexpectedEnd());
    pos_ = at + static_cast<std::size_t>(size);
    return whole_.slice(at, static_cast<std::size_t>(size));
  }

  std::uint8_t count[9];
  if (auto r = readFull(*in_, std::span(count, 1)); !r) {
    if (r.error().is(ErrEOF)) return fail(definitionsRead ? unexpectedEnd() : ErrEOF);
    return fail(r.error());
  }
  auto head = messageHead(std::span(count, 1));
  if (head && !*head) {
    // The first byte said how many follow (at most 8, or messageHead had refused it).
    const std::size_t k = uintFollowing(count[0]);
    if (auto r = readOn(*in_, std::span(count + 1, k)); !r) return fail(r.error());
    head = messageHead(std::span(count, 1 + k));
  }
  if (!head) return fail(head.error());
  const std::uint64_t size = (*head)->size;
  GrowingMessage msg(size);
  bool admitted = false;
  while (!msg.complete()) {
    auto room = msg.room();
    if (!room) return fail(room.error());
    if (auto r = readOn(*in_, *room); !r) return fail(r.error());
    msg.commit(room->size());
    if (!admitted) {
      auto r = admit(size, msg.received());
      if (!r) return fail(r.error());
      admitted = *r;
    }
  }
  return msg.take();
}

Result<bool> RecordDecoder::admit(std::uint64_t size, std::span<const std::uint8_t> head) const {
  // The type id's sign is the low bit of its last byte.
  if (head.empty()) return false;
  const std::size_t last = uintFollowing(head[0]);
  if (last != 0) {
    if (last > maxUintFollowing) {
      // No more bytes can make this an id: refused now, as its decoding would.
      const Bytes view(nullptr, head.data(), head.size());
      Cursor c{view};
      return fail(c.getUint().error());
    }
    // A message too short for its id is refused once it is read, as any other.
    if (last >= head.size()) return head.size() >= size;
  }
  if ((head[last] & 1) == 0) return true;
  if (auto r = state_ ? state_->admitDefinition(size) : StreamState().admitDefinition(size); !r)
    return fail(r.error());
  return true;
}

Result<> RecordDecoder::define(const Bytes& body, std::size_t offset, std::int64_t id) {
  if (id < firstUserId) return fail(malformed(fmt::format("definition of reserved type id {}", id)));
  if (state_->types.contains(id)) return fail(malformed(fmt::format("second definition of type id {}", id)));
  if (auto r = state_->admitDefinition(body.size()); !r) return r;
  Cursor c{body, offset};
  auto w = readDefinition(c);
  if (!w) return fail(w.error());
  if (c.left() != 0) return fail(malformed(fmt::format("definition of type id {} leaves {} bytes unread", id, c.left())));
  state_->types.emplace(id, std::move(*w));
  state_->definitionBytes += body.size();
  return {};
}

Result<std::optional<RecordDecoder::ValueMessage>> RecordDecoder::classify(Bytes body) {
  Cursor c{body, 0};
  auto id = c.getInt();
  if (!id) return fail(id.error());
  if (*id > 0) return ValueMessage{std::move(body), c.pos, *id};
  if (*id == 0) return fail(malformed("message with type id 0"));
  // -n fits for every n but the most negative, which is no valid id anyway.
  const std::int64_t n = *id == INT64_MIN ? 0 : -*id;
  if (auto r = define(body, c.pos, n); !r) return fail(r.error());
  return std::nullopt;
}

Result<RecordDecoder::ValueMessage> RecordDecoder::nextValue() {
  bool definitionsRead = false;
  for (;;) {
    auto body = nextMessage(definitionsRead);
    if (!body) return fail(body.error());
    auto v = classify(std::move(*body));
    if (!v) return fail(v.error());
    if (*v) return std::move(**v);
    definitionsRead = true;
  }
}

Result<std::optional<Clip>> RecordDecoder::take(Bytes message) {
  if (failed_) return fail(*failed_);
  auto r = catchingFaults([&]() -> Result<std::optional<Clip>> {
    if (!state_) state_ = std::make_unique<StreamState>();
    auto v = classify(std::move(message));
    if (!v) return fail(v.error());
    if (!*v) {
      definitionsPending_ = true;
      return std::nullopt;
    }
    definitionsPending_ = false;
    auto clip = decodeTop<Clip>(*state_, (*v)->body, (*v)->offset, (*v)->typeId);
    if (!clip) return fail(clip.error());
    return std::optional<Clip>(std::move(*clip));
  });
  if (!r) failed_ = r.error();
  return r;
}

Result<> RecordDecoder::end(bool partial) {
  if (failed_) return fail(*failed_);
  if (!partial && !definitionsPending_) return fail(ErrEOF);
  try {
    failed_ = unexpectedEnd();
  } catch (const std::bad_alloc&) {
    failed_ = errOutOfMemory;
  }
  return fail(*failed_);
}

}  // namespace ulmar
