#include "platform/allowance.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace ulmar {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

std::optional<std::int64_t> integer(std::string_view s) {
  s = trimmed(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ratio(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<std::string> readFile(const std::string& path) {
  auto text = readWholeFile(path, maxConfigFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool listHas(std::string_view list, std::string_view item) {
  for (auto part : split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// A field of mountinfo as the path it stands for: the kernel writes space, tab, newline and
// backslash as three octal digits after a backslash.
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// A cgroup path as its components, "." and ".." resolved; ".." that climbs above the top stays
// in front (a cgroup outside our namespace shows so).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !out.empty() && out.back() != "..")
      out.pop_back();
    else
      out.push_back(part);
  }
  return out;
}

// Where our cgroup lies below a mount's top, as a path to append to the mount point ("" for the
// top itself); none when the mount shows another part of the tree, where no file speaks for us.
std::optional<std::string> belowMountRoot(std::string_view cgroup, std::string_view mountRoot) {
  const auto group = components(cgroup);
  const auto top = components(mountRoot);
  if (group.size() < top.size() || !std::equal(top.begin(), top.end(), group.begin())) return std::nullopt;
  std::string rel;
  for (auto it = group.begin() + static_cast<std::ptrdiff_t>(top.size()); it != group.end(); ++it) {
    if (*it == "..") return std::nullopt;
    rel += '/';
    rel += *it;
  }
  return rel;
}

// One hierarchy that may hold a limit of ours: where it is mounted and which cgroup we are in.
struct Hierarchy {
  bool v2 = false;
  std::string mountRoot;   // the cgroup path the mount shows at its top
  std::string mountPoint;  // where that top is in the file tree
  std::string cgroup;      // our cgroup path in the hierarchy
};

// The hierarchies where controller ("cpu", "memory") may limit us: v2 and that v1 controller.
std::vector<Hierarchy> hierarchies(const std::string& root, std::string_view controller) {
  std::vector<Hierarchy> found;
  const auto mounts = readFile(root + "/proc/self/mountinfo");
  const auto groups = readFile(root + "/proc/self/cgroup");
  if (!mounts || !groups) return found;

  std::string v2Group, v1Group;
  bool haveV2 = false, haveV1 = false;
  for (auto line : split(*groups, '\n')) {
    // id:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2Group = path, haveV2 = true;
    } else if (listHas(controllers, controller)) {
      v1Group = path, haveV1 = true;
    }
  }

  for (auto line : split(*mounts, '\n')) {
    // id parent dev root mountpoint options [optional...] - fstype source superoptions
    std::vector<std::string_view> fields;
    for (auto f : split(line, ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const auto type = *(dash + 1);
    const auto super = *(dash + 3);
    Hierarchy h;
    h.mountRoot = unescaped(fields[3]);
    h.mountPoint = (root == "/" ? std::string() : root) + unescaped(fields[4]);
    if (type == "cgroup2" && haveV2) {
      h.v2 = true;
      h.cgroup = v2Group;
    } else if (type == "cgroup" && haveV1 && listHas(super, controller)) {
      h.cgroup = v1Group;
    } else {
      continue;
    }
    found.push_back(std::move(h));
  }
  return found;
}

std::optional<double> limitIn(const std::string& dir, bool v2) {
  if (v2) {
    const auto max = readFile(dir + "/cpu.max");
    return max ? cpuMaxLimit(*max) : std::nullopt;
  }
  const auto quota = readFile(dir + "/cpu.cfs_quota_us");
  const auto period = readFile(dir + "/cpu.cfs_period_us");
  return quota && period ? cfsQuotaLimit(*quota, *period) : std::nullopt;
}

std::optional<std::uint64_t> memoryLimitIn(const std::string& dir, bool v2) {
  const auto text = readFile(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  return text ? memoryMaxLimit(*text) : std::nullopt;
}

template <typename T>
std::optional<T> tighter(std::optional<T> a, std::optional<T> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest of limitOf(directory, v2) over our cgroup and every parent in each hierarchy
// of controller: a parent's limit binds its children too; a level without the file sets none.
template <typename T, typename LimitOf>
std::optional<T> tightestUpTheTree(const std::string& root, std::string_view controller, LimitOf limitOf) {
  std::optional<T> limit;
  for (const auto& h : hierarchies(root, controller)) {
    // A mount of another part of the tree holds other groups' limits, not ours.
    const auto rel = belowMountRoot(h.cgroup, h.mountRoot);
    if (!rel) continue;
    std::string dir = h.mountPoint + *rel;
    while (dir.size() > h.mountPoint.size() && dir.back() == '/') dir.pop_back();
    for (;;) {
      limit = tighter(limit, limitOf(dir, h.v2));
      if (dir.size() <= h.mountPoint.size()) break;
      dir.resize(std::max(dir.rfind('/'), h.mountPoint.size()));
    }
  }
  return limit;
}

}  // namespace

std::optional<double> cpuMaxLimit(std::string_view cpuMax) {
  const auto text = trimmed(cpuMax);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  return ratio(integer(quota), integer(text.substr(space + 1)));
}

std::optional<double> cfsQuotaLimit(std::string_view quota, std::string_view period) {
  return ratio(integer(quota), integer(period));
}

std::optional<double> cgroupCpuLimit(const std::string& root) {
  return tightestUpTheTree<double>(root, "cpu", limitIn);
}

std::optional<std::uint64_t> memoryMaxLimit(std::string_view text) {
  const auto t = trimmed(text);
  if (t == "max") return std::nullopt;
  const auto v = integer(t);
  // v1 writes "no limit" as the largest page-aligned count it holds; the host's memory caps it.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::optional<std::uint64_t> cgroupMemoryLimit(const std::string& root) {
  return tightestUpTheTree<std::uint64_t>(root, "memory", memoryLimitIn);
}

std::uint64_t hostMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::uint64_t usableMemory() {
  const std::uint64_t host = hostMemory();
  const auto limit = cgroupMemoryLimit();
  if (!limit) return host;
  return host == 0 ? *limit : std::min(*limit, host);
}

unsigned usableCpus() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (const auto limit = cgroupCpuLimit()) {
    const double allowed = std::ceil(*limit);
    if (allowed < cpus) cpus = static_cast<unsigned>(std::max(1.0, allowed));
  }
  return cpus;
}

}  // namespace ulmar
