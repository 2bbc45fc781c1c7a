#pragma once
// What decoding reports: the error that every refusal of the bytes wraps, and how a step's
// faults (memory running out, anything thrown) become error values.

#include <exception>
#include <new>
#include <string>

#include "platform/error.h"

namespace ulmar {

// Wrapped by every decoding failure that is not an end of the source.
inline const Error ErrMalformedRecord{"malformed record encoding"};

namespace encoding {

// What decoding reports when memory runs out; made ahead, since then nothing else can be.
inline const Error errOutOfMemory{"record decoding: out of memory"};

Error malformed(std::string text);
// A wire type that does not fit the local one; the decoder adds the context.
Error incompatible(std::string text);
// Anything else thrown while decoding, as an error; never throws itself.
Error unexpectedFailure(const std::exception& e) noexcept;

// Runs one decoding step: memory running out, or anything else it throws, is its error.
template <class Step>
auto catchingFaults(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(errOutOfMemory);
  } catch (const std::exception& e) {
    return fail(unexpectedFailure(e));
  }
}

}  // namespace encoding
}  // namespace ulmar
