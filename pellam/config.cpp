/*
 * Turns the node's YAML configuration into a Config and registers its cameras. yaml-cpp loads the
 * text, aliases are checked against its size, then the tree is walked by hand. walkMapping visits
 * each mapping and hands every key to a callback, whose typed decoders throw a DecodeError worded
 * "yaml: line N: ...". parseConfig turns that and any other failure into a "parse config: ..."
 * error, then fills empty listen addresses and the cache TTL with defaults.
 */
#include "pellam/config.h"

#include <cerrno>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pellam/state.h"
#include "platform/duration.h"
#include "platform/file.h"
#include "platform/integer.h"
#include "platform/log.h"
#include "platform/yamlbound.h"

namespace ulmar::pellam {

std::string flagString(std::span<const std::string> args, std::string_view name,
                       std::string_view def) {
  const std::string one = "-" + std::string(name);
  const std::string two = "--" + std::string(name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A name given as the last argument has no value; the scan goes on and can end at def.
    // Example: {"prog", "-config"} gives def.
    if ((a == one || a == two) && i + 1 < args.size()) return args[i + 1];
    // "--name=" with nothing after it yields an empty string, not def.
    if (a.starts_with(two + "=")) return a.substr(two.size() + 1);
    if (a.starts_with(one + "=")) return a.substr(one.size() + 1);
  }
  return std::string(def);
}

std::string cameraKey(const CameraConfig& c) {
  // Example: user "u", camera_id "c", index 2 give "u--c/2".
  return fmt::format("{}--{}/{}", c.User, c.CameraID, c.Index);
}

namespace {

// A decoding failure, reported as the YAML library of the original tooling would word it.
struct DecodeError {
  std::string text;
};

// yaml-cpp counts lines from 0; messages count from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// yaml-cpp gives a plain, untagged scalar the tag "?"; anything else was quoted or tagged
// explicitly.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

bool looksBool(const std::string& s) {
  static const std::set<std::string> words = {"true", "True", "TRUE", "false", "False", "FALSE"};
  return words.count(s) > 0;
}

bool looksFloat(const std::string& s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN")
    return true;
  char* end = nullptr;
  errno = 0;
  // errno is reset but never read, so an out-of-range value such as 1e999 still counts as a float.
  // Only a parse that consumes every character counts, so "1.5x" does not.
  std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

// The YAML tag a node resolves to, for error texts. The fields' types decide what a scalar
// becomes (a text field takes it as written, an integer field only an integer), so this is
// not the launcher's typing of untyped values (tessark/options.cpp): there plain 017 is the
// integer 15, here in a text field it stays "017".
std::string kindOf(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  const std::string& tag = n.Tag();
  // The prefix is 18 characters, so an explicit standard tag such as !!int keeps just its short
  // name.
  if (tag.starts_with("tag:yaml.org,2002:")) return "!!" + tag.substr(18);
  if (!isPlain(n)) return "!!str";
  const std::string& s = n.Scalar();
  // Tried in this order, so a plain 10 reads as !!int although strtod would take it too.
  if (parseInteger(s, Underscores::Dropped)) return "!!int";
  if (looksBool(s)) return "!!bool";
  if (looksFloat(s)) return "!!float";
  return "!!str";
}

[[noreturn]] void refuse(const YAML::Node& n, std::string_view into) {
  std::string what = kindOf(n);
  if (n.IsScalar()) {
    std::string v = n.Scalar();
    // Long scalars are cut to 37 characters plus "...", 40 in all.
    if (v.size() > 40) v = v.substr(0, 37) + "...";
    what += " `" + v + "`";
  }
  throw DecodeError{fmt::format("yaml: line {}: cannot unmarshal {} into {}", lineOf(n), what, into)};
}

void decodeText(const YAML::Node& n, std::string& out) {
  // An absent or null field leaves out as it was, so values set before decoding survive.
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) refuse(n, "string");
  out = n.Scalar();
}

void decodeInt(const YAML::Node& n, std::int64_t& out) {
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) refuse(n, "int64");
  const std::string& tag = n.Tag();
  const bool intTagged = tag == "tag:yaml.org,2002:int";
  // Only a plain scalar or one tagged !!int is taken: a quoted "5" is refused even though its text
  // is a number.
  if (!isPlain(n) && !intTagged) refuse(n, "int64");
  auto v = parseInteger(n.Scalar(), Underscores::Dropped);
  if (!v) refuse(n, "int64");
  out = *v;
}

// Walks a mapping: each known key's decoder runs once, unknown keys are skipped, and a key
// that appears twice is refused.
template <typename Fn>
void walkMapping(const YAML::Node& n, std::string_view into, Fn&& field) {
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) refuse(n, into);
  std::set<std::string> seen;
  for (const auto& entry : n) {
    // Copies: the iterator hands out a proxy that ends with the statement.
    const YAML::Node k = entry.first;
    const YAML::Node v = entry.second;
    // A non-scalar key becomes the empty key, matches no field and is never checked for repeats.
    const std::string key = k.IsScalar() ? k.Scalar() : std::string();
    if (k.IsScalar() && !seen.insert(key).second)
      throw DecodeError{fmt::format("yaml: line {}: mapping key \"{}\" already defined", lineOf(k), key)};
    // Keys the callback does not name fall through all its branches and are ignored.
    field(key, v);
  }
}

void decodeCamera(const YAML::Node& n, CameraConfig& c) {
  walkMapping(n, "main.CameraConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "user") decodeText(v, c.User);
    else if (key == "camera_id") decodeText(v, c.CameraID);
    else if (key == "index") decodeInt(v, c.Index);
    else if (key == "passphrase") decodeText(v, c.Passphrase);
  });
}

void decodeConfig(const YAML::Node& root, Config& cfg) {
  walkMapping(root, "main.Config", [&](const std::string& key, const YAML::Node& v) {
    if (key == "cameras") {
      // A null cameras leaves Cameras as it was; a sequence replaces the whole list, in file
      // order.
      if (!v || v.IsNull()) return;
      if (!v.IsSequence()) refuse(v, "[]main.CameraConfig");
      std::vector<CameraConfig> cams;
      for (const auto& item : v) {
        // Each item starts from a fresh CameraConfig, so fields it leaves out keep Index 0 and
        // empty texts.
        CameraConfig c;
        decodeCamera(item, c);
        cams.push_back(std::move(c));
      }
      cfg.Cameras = std::move(cams);
    } else if (key == "vistane") {
      walkMapping(v, "main.VistaneConfig", [&](const std::string& k, const YAML::Node& x) {
        if (k == "backend_addr") decodeText(x, cfg.Vistane.BackendAddr);
        else if (k == "fps") decodeInt(x, cfg.Vistane.FPS);
      });
    } else if (key == "backend") {
      auto& b = cfg.Backend;
      walkMapping(v, "main.BackendConfig", [&](const std::string& k, const YAML::Node& x) {
        if (k == "listen_tcp") decodeText(x, b.ListenTCP);
        else if (k == "listen_https") decodeText(x, b.ListenHTTPS);
        else if (k == "cert_file") decodeText(x, b.CertFile);
        else if (k == "key_file") decodeText(x, b.KeyFile);
        else if (k == "cache_ttl") decodeText(x, b.CacheTTL);
        else if (k == "log_file") decodeText(x, b.LogFile);
      });
    }
  });
}

}  // namespace

Result<Config> parseConfig(std::string_view yaml) {
  Config cfg;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    // A failure here is turned into a DecodeError, so it is reported in the same "parse config"
    // form as a type error.
    if (auto r = checkAliasExpansion(root, yaml.size()); !r)
      throw DecodeError{"yaml: " + r.error().message()};
    decodeConfig(root, cfg);
  } catch (const DecodeError& e) {
    return fail(wrapf(Error(e.text), "parse config: {}", e.text));
  } catch (const YAML::Exception& e) {
    // Parser errors carry their own 0-based mark, turned into a 1-based line like the decoders'
    // messages.
    const std::string text = fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg);
    return fail(wrapf(Error(text), "parse config: {}", text));
  } catch (const std::exception& e) {
    return fail(wrapf(Error(e.what()), "parse config: {}", e.what()));
  }
  // Defaults are applied only after a successful decode and only to empty texts; an explicit "0s"
  // for cache_ttl stays and is handled by parseCacheTTL.
  auto& b = cfg.Backend;
  if (b.ListenTCP.empty()) b.ListenTCP = defaultListenTCP;
  if (b.ListenHTTPS.empty()) b.ListenHTTPS = defaultListenHTTPS;
  if (b.CacheTTL.empty()) b.CacheTTL = defaultCacheTTL;
  return cfg;
}

Result<Config> loadConfig(const std::string& path) {
  auto text = readWholeFile(path, maxConfigFileBytes);
  // A read failure is wrapped as "read config: ..." and never reaches the parser.
  if (!text) return fail(wrapf(text.error(), "read config: {}", text.error()));
  return parseConfig(*text);
}

void registerCameras(Node& node, const std::vector<CameraConfig>& cameras) {
  for (const CameraConfig& cam : cameras) {
    const std::string key = cameraKey(cam);
    // A later entry of the same key with no passphrase leaves the earlier passphrase in place,
    // while its user still replaces the earlier user.
    if (!cam.Passphrase.empty()) node.cameraPassphrases[key] = cam.Passphrase;
    node.cameraUsers[key] = cam.User;
    log::printf("Registered camera: {} (user: {})", key, cam.User);
  }
}

Result<std::chrono::nanoseconds> parseCacheTTL(std::string_view text) {
  auto d = parseDuration(text);
  if (!d) return fail(d.error());
  // Only exactly zero falls back: "0s" gives 30 s, while "-5s" stays -5 s.
  if (d->count() == 0) return fallbackCacheTTL;
  return *d;
}

}  // namespace ulmar::pellam
