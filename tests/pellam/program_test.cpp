// Start-up, log destination and stop of the pellam executable.
#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pellam/harness.h"

using namespace pellamtest;
using ::testing::HasSubstr;

namespace {

// One camera whose key shows in the log as u--c/1.
const std::string oneCamera = "cameras:\n  - user: u\n    camera_id: c\n    index: 1\n";

}  // namespace

TEST(Program, StartsFromConfigYamlIgnoringOtherArguments) {
  Pellam p;
  p.configure(oneCamera);
  // Help flags, unknown options, a stray word and a trailing -config with no value must all be
  // ignored, so config.yaml is still read.
  p.start({"-h", "--help", "--unknown=1", "stray", "-config"});
  ASSERT_TRUE(p.waitLog("Pellam started: TCP ingest on " + p.ingestAddr()));
  const std::string log = p.log();
  const auto reg = log.find("Registered camera: u--c/1 (user: u)");
  const auto off = log.find("Generated offline JPEG: ");
  const auto started = log.find("Pellam started: TCP ingest on " + p.ingestAddr() +
                                fmt::format(", HTTPS MJPEG on 127.0.0.1:{}", p.httpsPort()));
  ASSERT_NE(reg, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  // Cameras are registered before the offline JPEG is made, and both happen before the started
  // line.
  EXPECT_LT(reg, off);
  EXPECT_LT(off, started);
  EXPECT_TRUE(p.waitLog("TCP ingest listening on " + p.ingestAddr()));
  EXPECT_TRUE(p.waitLog(fmt::format("HTTPS MJPEG server starting on 127.0.0.1:{}", p.httpsPort())));
  // Every line carries microseconds when it goes to the file.
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S)");
  // Every log line must begin with a date and a time to the microsecond.
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_search(l, line)) << l;
  // With the log going to a file, nothing is written to standard error.
  EXPECT_EQ(p.stderrText(), "");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.logHas("Shutting down..."));
}

TEST(Program, ConfigOptionFormsNameThePath) {
  // In the last form, the later -config=missing.yaml would fail if it were used, so the first
  // option given must win.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-config", "other.yaml"},
                                              {"--config", "other.yaml"},
                                              {"-config=other.yaml"},
                                              {"--config=other.yaml", "-config=missing.yaml"}}) {
    Pellam p;
    p.configure(oneCamera);
    // config.yaml is gone, so the node starts only if it reads the path named by the option.
    std::filesystem::rename(p.path("config.yaml"), p.path("other.yaml"));
    p.start(args);
    EXPECT_TRUE(p.waitLog("Pellam started: ")) << args[0] << " " << p.stderrText();
  }
}

TEST(Program, StartFailuresTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string yaml;       // written to config.yaml when not empty
    std::string stderrHas;  // the fatal line, on standard error
  };
  // Each case must end with status 1 and one fatal line on standard error. The empty path shows as
  // "open : ", with nothing between open and the colon.
  const std::vector<Case> cases = {
      {"empty path", {"-config="}, "", "Failed to load config: read config: open : "},
      {"missing file", {"--config", "nope.yaml"}, "", "Failed to load config: read config: "},
      {"text under index", {}, "cameras:\n  - index: abc\n", "Failed to load config: parse config: "},
      {"text under fps", {}, "vistane:\n  fps: fast\n", "Failed to load config: parse config: "},
      {"broken yaml", {}, "cameras: [\n", "Failed to load config: parse config: "},
      {"aliases beyond the bound", {}, aliasedCameras(1000), "Failed to load config: parse config: "},
      {"log file in a missing folder", {}, "backend:\n  log_file: no/such/dir/x.log\n",
       "Failed to open log file: "},
      {"bad lifetime without log file", {}, "backend:\n  cache_ttl: 30\n",
       "Invalid cache_ttl: time: missing unit in duration \"30\""},
  };
  for (const auto& c : cases) {
    Pellam p;
    if (!c.yaml.empty()) writeFile(p.path("config.yaml"), c.yaml);
    p.start(c.args);
    EXPECT_EQ(p.wait(), 1) << c.name;
    const std::string err = p.stderrText();
    EXPECT_THAT(err, HasSubstr(c.stderrHas)) << c.name;
    // Exactly one newline: the fatal line and nothing else.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    // The case with the missing folder must not create any part of that path.
    EXPECT_FALSE(std::filesystem::exists(p.path("no/such/dir/x.log")));
  }
}

TEST(Program, BadLifetimeGoesToTheLogFile) {
  Pellam p;
  // With a log file set, the bad lifetime is reported there, so the file is opened before
  // cache_ttl is checked.
  writeFile(p.path("config.yaml"), "backend:\n  cache_ttl: 5d\n  log_file: node.log\n");
  p.start();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.stderrText(), "");
  EXPECT_THAT(fileText(p.path("node.log")), HasSubstr("Invalid cache_ttl: time: unknown unit \"d\" in duration \"5d\""));
  struct stat st{};
  ASSERT_EQ(::stat(p.path("node.log").c_str(), &st), 0);
  // The lambda reads the umask by setting it to 0 and putting it back. The file must have 0644
  // less this process's mask.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(Program, LogFileIsAppended) {
  Pellam p;
  p.configure(oneCamera);
  // rfind at position 0 checks that the earlier line is still the file's first: the log is
  // appended to, not replaced.
  writeFile(p.path("pellam.log"), "earlier line\n");
  p.startServing();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = p.log();
  EXPECT_EQ(log.rfind("earlier line\n", 0), 0u);
  EXPECT_THAT(log, HasSubstr("Registered camera: u--c/1 (user: u)"));
}

TEST(Program, CertificateProblemsAreFatal) {
  struct Case {
    std::string name;
    std::string backend;
  };
  // The certificate is made in every case; only the names in the configuration differ. "not pem"
  // points both names at the YAML file.
  const std::vector<Case> cases = {
      {"empty names", "  cert_file: \"\"\n  key_file: \"\"\n"},
      {"missing files", "  cert_file: none.pem\n  key_file: none-key.pem\n"},
      {"not pem", "  cert_file: config.yaml\n  key_file: config.yaml\n"},
      {"key of another certificate", "  cert_file: cert.pem\n  key_file: other-key.pem\n"},
  };
  for (const auto& c : cases) {
    Pellam p;
    p.configure(oneCamera, c.backend, false);
    ASSERT_TRUE(makeCertificate(p.dir()));
    // A P-256 key that does not belong to the generated certificate.
    ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                      "-out {}/other-key.pem >/dev/null 2>&1", p.dir()).c_str()), 0);
    p.start();
    EXPECT_EQ(p.wait(), 1) << c.name;
    const std::string log = p.log();
    const auto starting = log.find(fmt::format("HTTPS MJPEG server starting on 127.0.0.1:{}", p.httpsPort()));
    const auto error = log.find("HTTPS server error: ");
    EXPECT_NE(starting, std::string::npos) << c.name;
    EXPECT_NE(error, std::string::npos) << c.name << "\n" << log;
    // The certificate error comes after the starting line, so the files are read as the HTTPS
    // server starts.
    EXPECT_LT(starting, error) << c.name;
  }
}

TEST(Program, PortsInUseAreFatal) {
  {
    Pellam p;
    p.configure(oneCamera);
    // Holding the ingest address first makes the node's own listen fail, and the node must end
    // with status 1.
    auto taken = ulmar::TcpListener::listen(p.ingestAddr());
    ASSERT_TRUE(taken);
    p.start();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(p.logHas("TCP listen " + p.ingestAddr() + ": ")) << p.log();
  }
  {
    Pellam p;
    p.configure(oneCamera);
    // The same for the HTTPS port, whose failure is logged as an HTTPS server error.
    auto taken = ulmar::TcpListener::listen(fmt::format("127.0.0.1:{}", p.httpsPort()));
    ASSERT_TRUE(taken);
    p.start();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(p.logHas(fmt::format("HTTPS server error: listen tcp 127.0.0.1:{}: ", p.httpsPort()))) << p.log();
  }
}

TEST(Program, PassphrasesStayOutOfTheLog) {
  Pellam p;
  p.configure("cameras:\n  - user: u\n    camera_id: c\n    index: 1\n    passphrase: hunter2-secret\n");
  p.startServing();
  ASSERT_EQ(p.ingestSend("-key u--c/1 -count 1"), 0);  // unsealed: the decryption fails
  ASSERT_TRUE(p.waitLog("Decrypt error for u--c/1: "));
  ASSERT_EQ(p.ingestSend("-key u--c/1 -count 1 -passphrase hunter2-secret"), 0);
  ASSERT_TRUE(p.waitLog("Frame cached: u--c/1 (size: 9216, ts: "));
  // Neither the whole passphrase nor any part of it may show up in the log, not even in the
  // decryption error.
  EXPECT_EQ(p.log().find("hunter2"), std::string::npos);
}

TEST(Program, StopSignalEndsItWhileAFIFOHoldsItsStart) {
  // Opening a FIFO waits for its other end, which nobody opens here.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string backend;
    int status;  // ended by the signal before the tasks run, by the orderly stop after
  };
  const std::vector<Case> cases = {
      {"configuration", {"-config", "held.fifo"}, "", 128 + SIGTERM},
      {"log file", {}, "  log_file: held.fifo\n", 128 + SIGTERM},
      {"certificate", {}, "  cert_file: held.fifo\n  key_file: key.pem\n", 0},
  };
  for (const auto& c : cases) {
    Pellam p;
    p.configure(oneCamera, c.backend, false, false);
    ASSERT_TRUE(makeCertificate(p.dir()));
    // No writer ever opens this FIFO, so opening it to read blocks the start at that step.
    ASSERT_EQ(::mkfifo(p.path("held.fifo").c_str(), 0600), 0);
    p.start(c.args);
    std::this_thread::sleep_for(500ms);
    // Still running after 500 ms shows the start is blocked on the FIFO, not failed.
    ASSERT_EQ(p.wait(0ms), -1) << c.name << ": " << p.stderrText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), c.status) << c.name << ": " << p.stderrText();
  }
}

TEST(Program, PathWithANulByteOpensNothing) {
  // The name cut at the NUL exists: opening it would start the node.
  struct Case {
    std::string name;
    std::string backend;
    std::string line;  // on standard error, or in the log file
  };
  // YAML turns \0 into a NUL byte inside the name; the error line shows it as \x00.
  const std::vector<Case> cases = {
      {"certificate", "  cert_file: \"cert.pem\\0.old\"\n  key_file: key.pem\n",
       "HTTPS server error: open cert.pem\\x00.old: invalid argument"},
      {"key", "  cert_file: cert.pem\n  key_file: \"key.pem\\0.old\"\n",
       "HTTPS server error: open key.pem\\x00.old: invalid argument"},
      {"log file", "  log_file: \"pellam.log\\0.old\"\n", "Failed to open log file: open pellam.log\\x00.old: invalid argument"},
  };
  for (const auto& c : cases) {
    Pellam p;
    // For certificate and key the node logs to its file, so the error is found there. In the log
    // file case the line goes to standard error.
    const bool logFile = c.name != "log file";
    p.configure(oneCamera, c.backend, false, logFile);
    ASSERT_TRUE(makeCertificate(p.dir()));
    p.start();
    EXPECT_EQ(p.wait(), 1) << c.name;
    EXPECT_THAT(logFile ? p.log() : p.stderrText(), HasSubstr(c.line + "\n")) << c.name;
    if (!logFile) {
      // The name cut short at the NUL must not have been created as a log file.
      EXPECT_FALSE(std::filesystem::exists(p.path("pellam.log"))) << c.name;
    }
  }
}
