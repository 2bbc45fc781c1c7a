#pragma once
// The options of every program that sends or receives clips (the camera, motion and
// classifier nodes and the clip sender): the passphrase, the shared token and the iteration
// count, declared and checked in one place.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/flags.h"

namespace ulmar {

struct ClipOptions {
  std::string& passphrase;
  std::string& authToken;
  std::int64_t& pbkdf2Iter;
};

// Adds passphrase, auth-token and pbkdf2-iters to flags; the passphrase's usage text says
// which way the program uses it. The references live as long as flags.
ClipOptions addClipOptions(FlagSet& flags, std::string passphraseUsage);

// Once the command line is parsed: the secrets must not show in process listings.
void blankClipSecrets(FlagSet& flags);

// The iteration count outside 1..MaxPBKDF2Iter ends the program with "pbkdf2-iters must be in
// [1, %d], got %d" and status 1; else every clip this process encrypts carries it. Each
// program calls it where its checks put it.
void setPBKDF2IterOrExit(std::int64_t iter);

}  // namespace ulmar
