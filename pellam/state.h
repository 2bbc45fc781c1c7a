#pragma once
// The node's process-wide values. Everything but the cache is written by start-up before
// any task runs and only read afterwards, without a lock.

#include <chrono>
#include <map>
#include <string>

#include "frame/bytes.h"
#include "pellam/cache.h"

namespace ulmar::pellam {

struct Node {
  // Camera key to passphrase, non-empty passphrases only.
  std::map<std::string, std::string> cameraPassphrases;
  // Camera key to user: the registered cameras, the ones the streams serve.
  std::map<std::string, std::string> cameraUsers;
  std::chrono::nanoseconds cacheTTL = std::chrono::seconds(30);
  FrameCache cache;
  // The offline picture's JPEG; empty when its encoding failed.
  Bytes offlineJPEG;
};

}  // namespace ulmar::pellam
