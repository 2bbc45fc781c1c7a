/*
 * Registers the clip flags on a FlagSet, blanks the secret ones in argv once the command line is
 * parsed, and checks the PBKDF2 iteration count before installing it as the process default.
 */
#include "frame/clip_options.h"

#include <utility>

#include "frame/encrypt.h"
#include "platform/log.h"

namespace ulmar {

ClipOptions addClipOptions(FlagSet& flags, std::string passphraseUsage) {
  auto& passphrase = flags.stringOption("passphrase", "", std::move(passphraseUsage));
  auto& authToken = flags.stringOption("auth-token", "", "shared pipeline auth token (or ULMAR_AUTH_TOKEN)");
  auto& pbkdf2Iter =
      flags.intOption("pbkdf2-iters", DefaultPBKDF2Iter(), "PBKDF2 iterations for clip encryption (1..1000000)");
  return ClipOptions{passphrase, authToken, pbkdf2Iter};
}

void blankClipSecrets(FlagSet& flags) {
  flags.blankInArgv("passphrase");
  flags.blankInArgv("auth-token");
}

void setPBKDF2IterOrExit(std::int64_t iter) {
  // log::fatal ends the program, so an out-of-range count never reaches SetDefaultPBKDF2Iter.
  if (iter < 1 || iter > MaxPBKDF2Iter) log::fatal("pbkdf2-iters must be in [1, {}], got {}", MaxPBKDF2Iter, iter);
  SetDefaultPBKDF2Iter(iter);
}

}  // namespace ulmar
