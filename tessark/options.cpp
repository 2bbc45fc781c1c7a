/*
 * Turns YAML values of a pipeline file into typed Values, and those into command-line arguments.
 * valueOf walks a node. A scalar with a resolvable tag goes through typePlainScalar, which tries
 * fixed words, then timestamps, integers and floats, judged from its text alone; any other tagged
 * scalar stays text. Sequences and mappings recurse, with keys passed through keyText. textForm
 * renders a Value back to text using floatForm, timeForm and map entries sorted by key. buildArgs
 * turns each flag into a "--key" or "--key=value" argument.
 */
#include "tessark/options.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "platform/integer.h"

namespace ulmar::tessark {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Succeeds only when strtod consumes the whole text and the result is finite, so an overflow such
// as 1e999 fails and the caller keeps the text.
bool parseFloatText(const std::string& s, double& out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  if (std::isinf(v)) return false;  // out of range
  out = v;
  return true;
}

const std::regex& yamlFloat() {
  // Digits with an optional fraction, or a fraction after a leading dot, then an optional
  // exponent: "1.", ".5" and "2e3" match, while "e3" and "1.2.3" do not.
  static const std::regex re(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  return re;
}

const std::regex& dotFloat() {
  static const std::regex re(R"(^\.[0-9]+([eE][-+]?[0-9]+)?$)");
  return re;
}

// One or two digits, as a date or clock field may be written.
bool shortNumber(std::string_view& s, int& out) {
  if (s.empty() || !isDigit(s[0])) return false;
  // Example: for "7-01" only 7 is taken, leaving "-01"; for "07-01" both digits are read, giving
  // 7.
  if (s.size() < 2 || !isDigit(s[1])) {
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool fixedTwo(std::string_view s, int& out) {
  if (s.size() != 2 || !isDigit(s[0]) || !isDigit(s[1])) return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// Example: -5400 seconds is -90 minutes, written "-0130"; 19800 gives "+0530".
std::string zoneDigits(int32_t offsetSeconds) {
  int minutes = offsetSeconds / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

std::string timeForm(const TimePoint& t) {
  using namespace std::chrono;
  int64_t local = t.unixSeconds + t.offsetSeconds;
  // Floor division, so instants before 1970 fall on the previous day: local -1 gives days -1 and
  // secs 86399, that is 1969-12-31 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos != 0) {
    // Nine digits of nanoseconds with the trailing zeros removed: 500000000 becomes ".5".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The numeric offset is always written, followed by the zone name, or by the offset again when
  // there is no name, as in "... -0500 -0500".
  out += " " + zoneDigits(t.offsetSeconds) + " ";
  out += t.zoneName.empty() ? zoneDigits(t.offsetSeconds) : t.zoneName;
  return out;
}

bool resolvableTag(const std::string& tag) {
  // yaml-cpp tags a plain, untagged scalar "?"; a quoted scalar carries "!", fails here, and stays
  // text.
  if (tag == "?" ) return true;
  if (tag.rfind(kTagPrefix, 0) != 0) return false;
  std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
  return kind == "bool" || kind == "int" || kind == "float" || kind == "timestamp" ||
         kind == "null";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool parseTimestamp(const std::string& text, TimePoint& out) {
  std::string_view s = text;
  if (s.size() < 5) return false;
  for (int i = 0; i < 4; ++i)
    if (!isDigit(s[i])) return false;
  if (s[4] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(5);
  int month, day;
  if (!shortNumber(s, month) || month < 1 || month > 12) return false;
  if (s.empty() || s[0] != '-') return false;
  s.remove_prefix(1);
  if (!shortNumber(s, day)) return false;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // day < 1 catches a zero day, and ok() refuses dates such as February 30.
  if (day < 1 || !ymd.ok()) return false;
  // civil counts the date's seconds as if it were UTC; the time and the offset adjust it below.
  int64_t civil = sys_days{ymd}.time_since_epoch().count() * int64_t{86400};

  TimePoint t;
  t.zoneName = "UTC";
  if (!s.empty()) {
    bool withZone;
    // Only a T separator allows a zone suffix; after a space, the text must end with the seconds
    // or their fraction, and the time is taken as UTC.
    if (s[0] == 'T' || s[0] == 't') withZone = true;
    else if (s[0] == ' ') withZone = false;
    else return false;
    s.remove_prefix(1);
    int hour, minute, second;
    if (!shortNumber(s, hour) || hour > 23) return false;
    if (s.empty() || s[0] != ':') return false;
    s.remove_prefix(1);
    if (!shortNumber(s, minute) || minute > 59) return false;
    if (s.empty() || s[0] != ':') return false;
    s.remove_prefix(1);
    if (!shortNumber(s, second) || second > 59) return false;
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
      s.remove_prefix(1);
      int64_t nanos = 0;
      int used = 0;
      while (!s.empty() && isDigit(s[0])) {
        if (used < 9) nanos = nanos * 10 + (s[0] - '0'), ++used;
        s.remove_prefix(1);
      }
      for (; used < 9; ++used) nanos *= 10;
      t.nanos = static_cast<int32_t>(nanos);
    }
    civil += hour * 3600 + minute * 60 + second;
    if (withZone) {
      if (s == "Z") {
        s = {};
      } else {
        if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
        int hh, mm;
        if (!fixedTwo(s.substr(1, 2), hh) || !fixedTwo(s.substr(4, 2), mm)) return false;
        if (hh > 24 || mm > 60) return false;
        int32_t offset = (hh * 60 + mm) * 60;
        if (s[0] == '-') offset = -offset;
        s = {};
        t.offsetSeconds = offset;
        t.zoneName.clear();
        // An offset that the local zone has at that instant takes the local zone's name.
        time_t instant = static_cast<time_t>(civil - offset);
        struct tm tmv {};
        // The local zone is asked about the instant itself. Only when its offset at that instant
        // equals the written one is its abbreviation kept; otherwise zoneName stays empty and
        // timeForm repeats the digits.
        if (localtime_r(&instant, &tmv) && tmv.tm_gmtoff == offset && tmv.tm_zone)
          t.zoneName = tmv.tm_zone;
      }
    }
    if (!s.empty()) return false;
  }
  // Example: "2001-12-14T21:59:43-05:00" has offset -18000, so the UTC instant is civil plus 18000
  // seconds.
  t.unixSeconds = civil - t.offsetSeconds;
  out = t;
  return true;
}

// A pipeline's flags have no declared types, so a plain value's kind comes from its text
// alone. The live view decodes into typed fields instead (pellam/config.cpp), where a text
// field keeps the scalar as written: the two programs resolve differently on purpose.
Value typePlainScalar(const std::string& in) {
  // Matched by exact text, so "TRUE" is true, while "tRUE" starts with a letter and stays text.
  // The empty text matches null here, which is why in[0] below always exists.
  static const std::vector<std::pair<std::vector<std::string_view>, Value>> known = {
      {{"true", "True", "TRUE"}, Value{true}},
      {{"false", "False", "FALSE"}, Value{false}},
      {{"", "~", "null", "Null", "NULL"}, Value{Null{}}},
      {{".nan", ".NaN", ".NAN"}, Value{std::nan("")}},
      {{".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}, Value{HUGE_VAL}},
      {{"-.inf", "-.Inf", "-.INF"}, Value{-HUGE_VAL}},
  };
  for (const auto& [forms, value] : known)
    if (std::find(forms.begin(), forms.end(), in) != forms.end()) return value;

  char first = in[0];
  if (first == '.') {
    double f;
    if (std::regex_match(in, dotFloat()) && parseFloatText(in, f)) return Value{f};
    return Value{in};
  }
  // Only text starting with a digit or a sign can be a timestamp, integer or float; anything else,
  // such as "abc", is text.
  if (!isDigit(first) && first != '+' && first != '-') return Value{in};

  TimePoint t;
  // Tried first; a timestamp needs four digits followed by a dash, which no integer or float form
  // has.
  if (parseTimestamp(in, t)) return Value{t};
  std::string plain;
  // Underscores are removed before the number parses, so "1_000" can read as 1000 and "1_0.5" as
  // 10.5; when nothing matches, the original text is kept.
  for (char c : in)
    if (c != '_') plain += c;
  if (auto i = parseInteger(plain, Underscores::Dropped)) return Value{*i};
  // Above the signed range an unsigned one, written without a sign.
  if (auto u = parseUnsignedInteger(plain, Underscores::Dropped)) return Value{*u};
  double f;
  if (std::regex_match(plain, yamlFloat()) && parseFloatText(plain, f)) return Value{f};
  return Value{in};
}

bool Value::operator==(const Value& other) const { return v == other.v; }

// A null key gives empty text; a sequence used as a key gives its textForm, such as "[a b]".
std::string keyText(const YAML::Node& key) {
  if (key.IsNull()) return "";
  if (key.IsScalar()) return key.Scalar();
  return textForm(valueOf(key));
}

Value valueOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (resolvableTag(tag)) return typePlainScalar(node.Scalar());
      return Value{node.Scalar()};
    }
    case YAML::NodeType::Sequence: {
      List list;
      for (const auto& item : node) list.push_back(valueOf(item));
      return Value{std::move(list)};
    }
    case YAML::NodeType::Map: {
      Map map;
      for (const auto& entry : node) map.push_back({keyText(entry.first), valueOf(entry.second)});
      return Value{std::move(map)};
    }
    case YAML::NodeType::Null:
      // A null explicitly tagged as str is an empty string, not null.
      if (node.Tag() == std::string(kTagPrefix) + "str") return Value{std::string()};
      return Value{Null{}};
    default:
      return Value{Null{}};
  }
}

std::string floatForm(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  bool negExp = es[0] == '-';
  if (es[0] == '+' || es[0] == '-') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (negExp) exp = -exp;

  // Example: 1234567.0 has exponent 6 and prints as 1.234567e+06; 0.0001 has exponent -4 and
  // prints plain, while 0.00001 prints as 1e-05.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  std::string out;
  if (exp >= 0) {
    std::size_t whole = static_cast<std::size_t>(exp) + 1;
    // Example: 1500 has digits "15" and exponent 3, so two zeros are added to give "1500"; 12.5
    // gives "12.5".
    if (digits.size() <= whole) {
      out = digits + std::string(whole - digits.size(), '0');
    } else {
      out = digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return sign + out;
}

std::string textForm(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) return "<nil>";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          return fmt::format("{}", v);
        else if constexpr (std::is_same_v<T, double>) return floatForm(v);
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, TimePoint>) return timeForm(v);
        else if constexpr (std::is_same_v<T, List>) {
          std::vector<std::string> parts;
          for (const auto& item : v) parts.push_back(textForm(item));
          return "[" + join(parts, " ") + "]";
        } else {
          // Entries are sorted by key only for display: stable_sort keeps repeated keys in their
          // order, and the Map itself is left as it is.
          std::vector<const Entry*> entries;
          for (const auto& e : v) entries.push_back(&e);
          std::stable_sort(entries.begin(), entries.end(),
                           [](auto* a, auto* b) { return a->first < b->first; });
          std::vector<std::string> parts;
          for (auto* e : entries) parts.push_back(e->first + ":" + textForm(e->second));
          return "map[" + join(parts, " ") + "]";
        }
      },
      value.v);
}

std::vector<std::string> buildArgs(const Map& flags) {
  std::vector<std::string> args;
  for (const auto& [key, value] : flags) {
    if (const bool* b = std::get_if<bool>(&value.v)) {
      // A true flag becomes a bare "--key"; a false flag is left out entirely.
      if (*b) args.push_back("--" + key);
      continue;
    }
    if (const List* list = std::get_if<List>(&value.v)) {
      std::vector<std::string> parts;
      for (const auto& item : *list) parts.push_back(textForm(item));
      // A list is joined with commas, so ports: [1, 2] becomes "--ports=1,2"; a nested list keeps
      // its bracket form inside.
      args.push_back("--" + key + "=" + join(parts, ","));
      continue;
    }
    // Everything else, null included, becomes "--key=" plus its textForm, so a null flag gives
    // "--key=<nil>".
    args.push_back("--" + key + "=" + textForm(value));
  }
  return args;
}

std::vector<std::string> buildArgs(const YAML::Node& flags) {
  if (!flags.IsDefined() || !flags.IsMap()) return {};
  return buildArgs(std::get<Map>(valueOf(flags).v));
}

}  // namespace ulmar::tessark
