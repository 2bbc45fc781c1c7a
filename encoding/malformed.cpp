/*
 * Builds errors that wrap ErrMalformedRecord and turns a thrown exception into an error, falling
 * back to errOutOfMemory if building its text throws.
 */
#include "encoding/malformed.h"

#include <utility>

namespace ulmar::encoding {

Error malformed(std::string text) { return Error::wrapping("record decoding: " + text, ErrMalformedRecord); }
Error incompatible(std::string text) { return Error::wrapping(std::move(text), ErrMalformedRecord); }
Error unexpectedFailure(const std::exception& e) noexcept {
  try {
    return Error(std::string("record decoding: ") + e.what());
  } catch (...) {
    return errOutOfMemory;
  }
}

}  // namespace ulmar::encoding
