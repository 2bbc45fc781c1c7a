/*
 * Checks pellam's configuration from raw input to the node's registry. flagString takes one flag's
 * value straight from the argument list; parseConfig turns YAML text into a config, fills in
 * defaults and refuses malformed or wrongly typed input with a single-line error that begins
 * "parse config: "; loadConfig reads a file first and reports failures as "read config: ".
 * parseCacheTTL turns the cache_ttl text into a duration, and registerCameras fills a Node's user
 * and passphrase maps under keys built as user--camera_id/index.
 */
#include "pellam/config.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/state.h"
#include "platform/log.h"
#include "tests/pellam/harness.h"

using namespace ulmar;
using namespace ulmar::pellam;
using namespace std::chrono_literals;

TEST(FlagString, ScanTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // From these rows: the first occurrence wins; a flag without a value gives the default; the next
  // argument is taken as the value even when it looks like a flag; "--" and plain words do not end
  // the scan; longer names and triple dashes are ignored; and the first element is scanned as
  // well.
  const std::vector<Case> cases = {
      {{"pellam"}, "config.yaml"},
      {{"pellam", "-config", "a.yaml"}, "a.yaml"},
      {{"pellam", "--config", "a.yaml"}, "a.yaml"},
      {{"pellam", "-config=a.yaml"}, "a.yaml"},
      {{"pellam", "--config=a.yaml"}, "a.yaml"},
      {{"pellam", "-config=first.yaml", "--config", "second.yaml"}, "first.yaml"},
      {{"pellam", "--config", "first.yaml", "-config=second.yaml"}, "first.yaml"},
      {{"pellam", "-config"}, "config.yaml"},
      {{"pellam", "--config"}, "config.yaml"},
      {{"pellam", "-config", "-weird"}, "-weird"},
      {{"pellam", "-config", "--config=x"}, "--config=x"},
      {{"pellam", "-config="}, ""},
      {{"pellam", "--config="}, ""},
      {{"pellam", "-h", "--help", "-unknown=1", "-config", "c.yaml"}, "c.yaml"},
      {{"pellam", "--", "-config", "after.yaml"}, "after.yaml"},
      {{"pellam", "plain", "-config=after-plain.yaml"}, "after-plain.yaml"},
      {{"pellam", "-configx", "y", "-config_file=z"}, "config.yaml"},
      {{"pellam", "---config=x"}, "config.yaml"},
      {{"-config", "self.yaml"}, "self.yaml"},
  };
  for (const auto& c : cases) {
    // The argument list is printed with each failing case so that the row can be told apart.
    EXPECT_EQ(flagString(c.args, "config", "config.yaml"), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseConfig, EmptyFileGivesDefaults) {
  // None of these texts holds a mapping, and all of them give a config with no cameras and every
  // default.
  for (const std::string text : {"", "\n", "# only a comment\n", "---\n", "~\n"}) {
    auto cfg = parseConfig(text);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().message();
    EXPECT_TRUE(cfg->Cameras.empty());
    EXPECT_EQ(cfg->Backend.ListenTCP, ":8085");
    EXPECT_EQ(cfg->Backend.ListenHTTPS, ":8443");
    EXPECT_EQ(cfg->Backend.CacheTTL, "30s");
    EXPECT_EQ(cfg->Backend.CertFile, "");
    EXPECT_EQ(cfg->Backend.LogFile, "");
  }
}

TEST(ParseConfig, FullFile) {
  auto cfg = parseConfig(R"(
cameras:
  - user: alice
    camera_id: front
    index: 3
    passphrase: "s3cret"
  - {}
  -
  - user: bob
    index: -2
vistane:
  backend_addr: somewhere:1
  fps: 15
backend:
  listen_tcp: 127.0.0.1:1
  listen_https: "[::1]:2"
  cert_file: c.pem
  key_file: k.pem
  cache_ttl: 1m
  log_file: /tmp/x.log
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Cameras.size(), 4u);
  EXPECT_EQ(cfg->Cameras[0].User, "alice");
  EXPECT_EQ(cfg->Cameras[0].CameraID, "front");
  EXPECT_EQ(cfg->Cameras[0].Index, 3);
  EXPECT_EQ(cfg->Cameras[0].Passphrase, "s3cret");
  // An empty mapping and a bare dash both give an empty camera, whose key is "--/0"; the negative
  // index of the last entry is kept, as in "bob--/-2".
  EXPECT_EQ(cameraKey(cfg->Cameras[1]), "--/0");
  EXPECT_EQ(cameraKey(cfg->Cameras[2]), "--/0");
  EXPECT_EQ(cameraKey(cfg->Cameras[3]), "bob--/-2");
  EXPECT_EQ(cfg->Vistane.BackendAddr, "somewhere:1");
  EXPECT_EQ(cfg->Vistane.FPS, 15);
  EXPECT_EQ(cfg->Backend.ListenTCP, "127.0.0.1:1");
  EXPECT_EQ(cfg->Backend.ListenHTTPS, "[::1]:2");
  EXPECT_EQ(cfg->Backend.CertFile, "c.pem");
  EXPECT_EQ(cfg->Backend.KeyFile, "k.pem");
  EXPECT_EQ(cfg->Backend.CacheTTL, "1m");
  EXPECT_EQ(cfg->Backend.LogFile, "/tmp/x.log");
}

TEST(ParseConfig, AcceptedValuesTable) {
  struct Case {
    std::string yaml;
    std::string tcp, https, ttl;
    std::int64_t index;
    std::string user;
  };
  // Worked forms: 0x10 is 16, 0o17 is 1×8+7 = 15, 1_000 is 1000, and INT64_MIN fits; unquoted 12
  // and true under a text key become "12" and "true", while a quoted 'null' stays text.
  const std::vector<Case> cases = {
      // Defaults replace missing, null and empty texts alike.
      {"backend:\n  listen_tcp: ~\n  listen_https: ''\n  cache_ttl: null\n", ":8085", ":8443", "30s", 0, ""},
      {"backend: ~\n", ":8085", ":8443", "30s", 0, ""},
      // A number under a text key is its text; cache_ttl is checked later.
      {"backend:\n  cache_ttl: 30\n", ":8085", ":8443", "30", 0, ""},
      {"backend:\n  cache_ttl: 0\n", ":8085", ":8443", "0", 0, ""},
      // Unknown keys at every level are skipped, whatever they hold.
      {"extra: [1, 2]\nbackend:\n  whatever: {a: b}\n  listen_tcp: ':9'\ncameras:\n  - colour: red\n    user: u\n",
       ":9", ":8443", "30s", 0, "u"},
      {"vistane:\n  unknown: {deep: [x]}\n", ":8085", ":8443", "30s", 0, ""},
      // Integer forms.
      {"cameras:\n  - index: 0x10\n", ":8085", ":8443", "30s", 16, ""},
      {"cameras:\n  - index: 0o17\n", ":8085", ":8443", "30s", 15, ""},
      {"cameras:\n  - index: 1_000\n", ":8085", ":8443", "30s", 1000, ""},
      {"cameras:\n  - index: -9223372036854775808\n", ":8085", ":8443", "30s", INT64_MIN, ""},
      {"cameras:\n  - index: ~\n    user: 12\n", ":8085", ":8443", "30s", 0, "12"},
      {"cameras:\n  - user: 'null'\n", ":8085", ":8443", "30s", 0, "null"},
      {"cameras:\n  - user: true\n", ":8085", ":8443", "30s", 0, "true"},
  };
  for (const auto& c : cases) {
    auto cfg = parseConfig(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Backend.ListenTCP, c.tcp) << c.yaml;
    EXPECT_EQ(cfg->Backend.ListenHTTPS, c.https) << c.yaml;
    EXPECT_EQ(cfg->Backend.CacheTTL, c.ttl) << c.yaml;
    // Rows without cameras only check the backend values.
    if (!cfg->Cameras.empty()) {
      EXPECT_EQ(cfg->Cameras[0].Index, c.index) << c.yaml;
      EXPECT_EQ(cfg->Cameras[0].User, c.user) << c.yaml;
    }
  }
}

TEST(ParseConfig, RefusedValuesTable) {
  // A quoted '5' is refused as an index, although a number under a text key is accepted, so
  // numbers become texts but texts never become numbers; 1.5 is not an integer and the
  // twenty-digit value does not fit in 64 bits.
  const std::vector<std::string> cases = {
      "cameras:\n  - index: abc\n",
      "cameras:\n  - index: '5'\n",
      "cameras:\n  - index: 1.5\n",
      "cameras:\n  - index: 99999999999999999999\n",
      "cameras:\n  - index: [1]\n",
      "vistane:\n  fps: fast\n",
      "cameras: 3\n",
      "cameras:\n  user: a\n",
      "cameras:\n  - just-a-text\n",
      "backend: 7\n",
      "backend:\n  listen_tcp: [a, b]\n",
      "backend:\n  cert_file: {a: b}\n",
      "vistane: text\n",
      "just a text\n",
      "- a\n- b\n",
      "backend:\n  listen_tcp: ':1'\n  listen_tcp: ':2'\n",
      "cameras: [\n",
      "backend: {listen_tcp: \"unterminated\n",
  };
  for (const auto& yaml : cases) {
    auto cfg = parseConfig(yaml);
    ASSERT_FALSE(cfg) << yaml;
    EXPECT_THAT(cfg.error().message(), ::testing::StartsWith("parse config: ")) << yaml;
    // The message must stay on one line, so that it cannot break the log into several lines.
    EXPECT_EQ(cfg.error().message().find('\n'), std::string::npos) << cfg.error().message();
  }
}

TEST(ParseConfig, AliasExpansionIsBounded) {
  using pellamtest::aliasedCameras;
  // One level of aliasing gives two cameras, while 1000 goes past the expansion bound and is
  // refused, whatever the size limit is.
  auto within = parseConfig(aliasedCameras(1));
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->Cameras.size(), 2u);

  auto beyond = parseConfig(aliasedCameras(1000));
  ASSERT_FALSE(beyond);
  EXPECT_THAT(beyond.error().message(),
              ::testing::MatchesRegex("parse config: yaml: line [0-9]+: aliases expand the document beyond [0-9]+ bytes"));

  // The anchor's mapping lists its own alias, so expanding it could never end; it is refused at
  // once and its line is named.
  auto endless = parseConfig("vistane: &v {backend_addr: x, more: [*v]}\n");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "parse config: yaml: line 1: an alias refers to a node that contains it");
}

TEST(LoadConfig, ReadFailures) {
  // An empty path, a path under a missing directory, and a directory all fail at the read step,
  // before any parsing.
  for (const std::string path : {"", "/nonexistent/dir/config.yaml", "/"}) {
    auto cfg = loadConfig(path);
    ASSERT_FALSE(cfg) << path;
    EXPECT_THAT(cfg.error().message(), ::testing::StartsWith("read config: ")) << path;
  }
}

TEST(LoadConfig, ReadsAFile) {
  const std::string path = ::testing::TempDir() + "pellam_config_test.yaml";
  {
    std::ofstream out(path);
    out << "cameras:\n  - user: a\n    camera_id: b\n    index: 2\n";
  }
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Cameras.size(), 1u);
  // User a, camera_id b and index 2 give the key "a--b/2".
  EXPECT_EQ(cameraKey(cfg->Cameras[0]), "a--b/2");
}

TEST(CacheTTL, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::chrono::nanoseconds want;
  };
  // Every form of zero, "0", "0s" and "-0", becomes the 30 s default, while a negative value is
  // kept; a bare "30", which parseConfig took as text, is refused here, as are the unknown unit d
  // and the empty text.
  const std::vector<Case> cases = {
      {"30s", true, 30s},  {"0", true, 30s},     {"0s", true, 30s}, {"-0", true, 30s},
      {"1m30s", true, 90s}, {"-5s", true, -5s},  {"250ms", true, 250ms},
      {"30", false, {}},   {"abc", false, {}},   {"5d", false, {}},  {"", false, {}},
  };
  for (const auto& c : cases) {
    auto d = parseCacheTTL(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    // The value is compared only where the parse and the row both expect one.
    if (d && c.ok) {
      EXPECT_EQ(*d, c.want) << c.text;
    }
  }
}

TEST(Registry, LaterEntriesAndPassphrases) {
  log::CaptureForTest capture;
  auto cfg = parseConfig(R"(
cameras:
  - user: a
    camera_id: c
    index: 1
    passphrase: first
  - user: b
    camera_id: c
    index: 2
  - user: a
    camera_id: c
    index: 1
  - user: a
    camera_id: c
    index: 1
    passphrase: ""
  - {}
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  Node node;
  registerCameras(node, cfg->Cameras);
  // Five entries give three keys: the two repeats of a--c/1 and the empty camera land on existing
  // or new keys.
  EXPECT_EQ(node.cameraUsers.size(), 3u);
  EXPECT_EQ(node.cameraUsers.at("a--c/1"), "a");
  EXPECT_EQ(node.cameraUsers.at("b--c/2"), "b");
  EXPECT_EQ(node.cameraUsers.at("--/0"), "");
  // Neither an entry without a passphrase nor one with an empty passphrase removes the "first" set
  // by an earlier entry for the same key.
  ASSERT_EQ(node.cameraPassphrases.size(), 1u);
  EXPECT_EQ(node.cameraPassphrases.at("a--c/1"), "first");
  // Every entry logs one line, repeats included, and in file order.
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre(
      "Registered camera: a--c/1 (user: a)", "Registered camera: b--c/2 (user: b)",
      "Registered camera: a--c/1 (user: a)", "Registered camera: a--c/1 (user: a)",
      "Registered camera: --/0 (user: )"));
  // No logged line may show a passphrase.
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("first"), std::string::npos);
}
