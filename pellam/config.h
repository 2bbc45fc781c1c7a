#pragma once
// The live-view node's configuration file, its one option and the camera registry.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ulmar::pellam {

struct CameraConfig {
  std::string User;
  std::string CameraID;
  std::int64_t Index = 0;
  std::string Passphrase;
};

// Read and type-checked only.
struct VistaneConfig {
  std::string BackendAddr;
  std::int64_t FPS = 0;
};

struct BackendConfig {
  std::string ListenTCP;
  std::string ListenHTTPS;
  std::string CertFile;
  std::string KeyFile;
  std::string CacheTTL;
  std::string LogFile;
};

struct Config {
  std::vector<CameraConfig> Cameras;
  VistaneConfig Vistane;
  BackendConfig Backend;
};

inline constexpr std::string_view defaultListenTCP = ":8085";
inline constexpr std::string_view defaultListenHTTPS = ":8443";
inline constexpr std::string_view defaultCacheTTL = "30s";
inline constexpr std::chrono::nanoseconds fallbackCacheTTL = std::chrono::seconds(30);

// The value of option name in args (args[0] is the program's name and is scanned too),
// or def. "-name v", "--name v", "--name=v" and "-name=v"; the first match wins.
std::string flagString(std::span<const std::string> args, std::string_view name,
                       std::string_view def);

// Decodes YAML text into a Config: unknown keys skipped, wrong types refused
// ("parse config: ..."), defaults put into empty texts.
Result<Config> parseConfig(std::string_view yaml);
// Reads path ("read config: ...") and parses it.
Result<Config> loadConfig(const std::string& path);

// The camera key: "user--camera_id/index".
std::string cameraKey(const CameraConfig& c);

struct Node;
// Fills cameraPassphrases and cameraUsers in file order; later entries of a key replace
// earlier ones, an empty passphrase writes nothing. Logs "Registered camera: ...".
void registerCameras(Node& node, const std::vector<CameraConfig>& cameras);

// cache_ttl as the lifetime: zero becomes 30 s, a negative span is kept.
Result<std::chrono::nanoseconds> parseCacheTTL(std::string_view text);

}  // namespace ulmar::pellam
