#pragma once
// The command-line option parser of every program but the live view (which scans its one option
// itself): the camera, motion and classifier nodes, the launcher and the test peers in tools/.
//
//   ulmar::FlagSet flags;
//   auto& listen = flags.stringOption("listen", ":8083", "address to listen on");
//   auto& workers = flags.intOption("workers", 4, "worker tasks");
//   auto& wait = flags.durationOption("wait", 5s, "how long to wait");
//   flags.parseOrExit(argc, argv);           // usage + exit 2 on a bad line, exit 0 on -h
//   flags.blankInArgv("passphrase");         // keep secrets out of process listings
//
// Rules: "-name value", "-name=value", "--name..." alike; reading stops at the first
// argument that does not begin with "-" or is "-" alone, and after "--" (dropped); the last
// of repeated options wins; integers are signed 64-bit with optional 0x/0o/0/0b prefixes
// and underscores between digits.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace ulmar {

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the option's value, which holds the default until a parse sets it; the
  // reference stays valid for the life of the FlagSet. Registering a name twice aborts.
  std::int64_t& intOption(std::string name, std::int64_t value, std::string help);
  std::string& stringOption(std::string name, std::string value, std::string help);
  std::chrono::nanoseconds& durationOption(std::string name, std::chrono::nanoseconds value,
                                           std::string help);

  struct Outcome {
    // 0 and help false: parsed, the program goes on. 0 and help true: usage was asked
    // for. 2: a bad command line.
    int status = 0;
    bool help = false;
    // Everything that goes to standard error (the fault line and the usage, or the usage).
    std::string output;
    // The arguments after the options, which the programs ignore.
    std::vector<std::string> rest;
    bool ok() const { return status == 0 && !help; }
  };

  // argv[0] is the program's name, the rest its arguments. Never exits or prints.
  Outcome parse(std::span<const std::string> argv);

  // "Usage of <program>:\n" followed by one entry per option in lexical order.
  std::string usage(std::string_view program) const;

  // Parses the process's command line; on help or a bad line writes the outcome's output
  // to standard error and exits with its status. Returns the arguments after the options.
  std::vector<std::string> parseOrExit(int argc, char** argv);

  // After parseOrExit: overwrites in place, in the process's argument memory, every value
  // that the command line gave for the option name, so it no longer shows in process
  // listings. The parsed value is kept.
  void blankInArgv(std::string_view name);

 private:
  using Value = std::variant<std::int64_t, std::string, std::chrono::nanoseconds>;
  struct Option {
    Value value;
    std::string defaultText;  // the default in its text form; empty for zero defaults
    std::string help;
  };
  // Where the command line held an option's value: argument index and first byte.
  struct ValueSpot {
    std::string name;
    std::size_t arg = 0;
    std::size_t offset = 0;
  };

  Option& add(std::string name, Value value, std::string help);

  std::map<std::string, Option, std::less<>> options_;
  std::vector<ValueSpot> spots_;
  int argc_ = 0;
  char** argv_ = nullptr;
};

}  // namespace ulmar
