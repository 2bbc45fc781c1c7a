/*
 * Chooses what a tick shows for a frame: its made outcome, or null after logging the conversion or
 * encoding failure with the control-escaped key.
 */
#include "pellam/tick.h"

#include "platform/log.h"
#include "platform/quote.h"

namespace ulmar::pellam {

const FramePicture::Outcome* shownOutcome(const std::string& key, const CachedFrame& f) {
  // Dereferenced without a check: outcome() must already be set.
  const FramePicture::Outcome& o = *f.picture.outcome();
  switch (o.step) {
    case FramePicture::Step::Made:
      return &o;
    case FramePicture::Step::ConvertFailed:
      log::printf("frameToImage error ({}): {}", escapeControls(key), *o.error);
      break;
    case FramePicture::Step::EncodeFailed:
      log::printf("encodeJPEG error ({}): {}", escapeControls(key), *o.error);
      break;
  }
  return nullptr;
}

}  // namespace ulmar::pellam
