/*
 * Keeps typed options in a name-ordered map, parses an argument list into their values and builds
 * the usage text. parse walks argv once, writes each value into the option's variant in place and
 * records in spots_ where each value sat. parseOrExit runs parse on the process's real argv and,
 * on success, keeps argc and argv. blankInArgv then uses those pointers and the spots of the
 * latest parse to zero the recorded bytes, so it does nothing useful before parseOrExit.
 */
#include "platform/flags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/duration.h"
#include "platform/integer.h"
#include "platform/quote.h"

namespace ulmar {

FlagSet::Option& FlagSet::add(std::string name, Value value, std::string help) {
  // A duplicate name aborts instead of replacing the first option, whose value reference may
  // already be held by the caller.
  if (options_.contains(name)) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  Option opt{std::move(value), {}, std::move(help)};
  // Only non-zero, non-empty defaults get text, so usage prints no "(default ...)" for 0, "" or a
  // zero span. Strings are shown quoted.
  if (const auto* i = std::get_if<std::int64_t>(&opt.value); i && *i != 0) {
    opt.defaultText = fmt::format("{}", *i);
  } else if (const auto* s = std::get_if<std::string>(&opt.value); s && !s->empty()) {
    opt.defaultText = quote(*s);
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&opt.value); d && d->count() != 0) {
    opt.defaultText = formatDuration(*d);
  }
  // std::map nodes never move, so the returned reference into this option stays valid as more
  // options are added.
  return options_.emplace(std::move(name), std::move(opt)).first->second;
}

std::int64_t& FlagSet::intOption(std::string name, std::int64_t value, std::string help) {
  return std::get<std::int64_t>(add(std::move(name), value, std::move(help)).value);
}

std::string& FlagSet::stringOption(std::string name, std::string value, std::string help) {
  return std::get<std::string>(add(std::move(name), std::move(value), std::move(help)).value);
}

std::chrono::nanoseconds& FlagSet::durationOption(std::string name, std::chrono::nanoseconds value,
                                                  std::string help) {
  return std::get<std::chrono::nanoseconds>(add(std::move(name), value, std::move(help)).value);
}

std::string FlagSet::usage(std::string_view program) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [name, opt] : options_) {
    // The variant's alternative picks the kind printed after the name; anything that is neither
    // int nor string is shown as a duration.
    const char* kind = std::holds_alternative<std::int64_t>(opt.value)  ? "int"
                       : std::holds_alternative<std::string>(opt.value) ? "string"
                                                                        : "duration";
    out += fmt::format("  -{} {}\n    \t", name, kind);
    // Each newline in the help starts a continuation line with the same indent and tab.
    for (char c : opt.help) {
      if (c == '\n')
        out += "\n    \t";
      else
        out += c;
    }
    if (!opt.defaultText.empty()) out += fmt::format(" (default {})", opt.defaultText);
    out += '\n';
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  Outcome out;
  // Positions from an earlier parse are dropped, so blankInArgv only touches values from this
  // command line.
  spots_.clear();
  // Every syntax failure gives status 2 and puts the fault line above the full usage.
  auto failWith = [&](std::string line) {
    out.status = 2;
    out.output = line + "\n" + usage(program);
  };

  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& s = argv[i];
    // A word not starting with '-', or a lone "-", ends option reading; i then marks the first
    // remaining argument.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // A bare "--" is consumed and ends option reading, so it does not appear in rest.
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // Catches names such as "-x" left over from "---x", and "=" from "-=".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      failWith("bad flag syntax: " + s);
      return out;
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    std::size_t valueArg = 0, valueOffset = 0;
    // The search starts at 1 because name[0] cannot be '='. For "--wait=5s", minuses is 2 and eq
    // is 4, so the value starts at byte 2+4+1 = 7 of that argument.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
      valueArg = i - 1;
      valueOffset = minuses + eq + 1;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // -help and -h print usage only when no option of that name is registered; a registered one
      // parses like any other.
      if (name == "help" || name == "h") {
        out.help = true;
        out.output = usage(program);
        return out;
      }
      failWith(fmt::format("flag provided but not defined: -{}", name));
      return out;
    }
    // Without "=", the next argument is taken as the value whatever it looks like, even one
    // starting with '-'. Offset 0 marks the whole argument.
    if (!hasValue && i < argv.size()) {
      value = argv[i];
      hasValue = true;
      valueArg = i;
      valueOffset = 0;
      ++i;
    }
    if (!hasValue) {
      failWith(fmt::format("flag needs an argument: -{}", name));
      return out;
    }
    Option& opt = it->second;
    if (auto* iv = std::get_if<std::int64_t>(&opt.value)) {
      auto v = parseInteger(value, Underscores::BetweenDigits);
      if (!v) {
        failWith(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, v.error().message()));
        return out;
      }
      *iv = *v;
    } else if (auto* sv = std::get_if<std::string>(&opt.value)) {
      *sv = std::string(value);
    } else {
      auto d = parseDuration(value);
      if (!d) {
        // Unlike integers, the duration parser's own error text is not shown.
        failWith(fmt::format("invalid value {} for flag -{}: parse error", quote(value), name));
        return out;
      }
      std::get<std::chrono::nanoseconds>(opt.value) = *d;
    }
    // Every occurrence is recorded, so a repeated option has each of its values blanked, not only
    // the last one that won.
    spots_.push_back({std::string(name), valueArg, valueOffset});
  }
  // With an empty argv, i is 1 while the size is 0, and min keeps the start at the end.
  out.rest.assign(argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())), argv.end());
  return out;
}

std::vector<std::string> FlagSet::parseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  // parse takes strings, so the C arguments are copied. The originals are stored only after a
  // successful parse, for blankInArgv.
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
  Outcome out = parse(args);
  if (!out.ok()) {
    std::fwrite(out.output.data(), 1, out.output.size(), stderr);
    std::fflush(stderr);
    std::exit(out.status);
  }
  argc_ = argc;
  argv_ = argv;
  return out.rest;
}

void FlagSet::blankInArgv(std::string_view name) {
  for (const auto& spot : spots_) {
    // Skips other options' spots, spots outside argc, and everything while argv is unset.
    if (spot.name != name || spot.arg >= static_cast<std::size_t>(argc_) || argv_ == nullptr) continue;
    char* arg = argv_[spot.arg];
    const std::size_t len = std::strlen(arg);
    // Zeroes from the value's first byte to the end of the argument. For "-passphrase=x" only the
    // bytes after '=' go, leaving "-passphrase=" visible. An empty value changes nothing.
    if (spot.offset < len) std::memset(arg + spot.offset, 0, len - spot.offset);
  }
}

}  // namespace ulmar
