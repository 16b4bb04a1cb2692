#include "engine/cpu_quota.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace filmox {

namespace {

// A cgroup control file holds a line of a few numbers; anything longer is not one.
constexpr std::size_t CONTROL_FILE_BYTES = 128;
// /proc/self/cgroup has a line per hierarchy; this is far more than any system has.
constexpr std::size_t MEMBERSHIP_FILE_BYTES = 1 << 20;

// The whole file, if it can be read and is at most `limit` bytes long.
std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    text.append(chunk, got);
    if (text.size() > limit || std::ferror(file) != 0) {
      ok = false;
      break;
    }
    if (got < sizeof chunk) {
      break;
    }
  }
  std::fclose(file);
  if (!ok) {
    return std::nullopt;
  }
  return text;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The words of a control file, separated by white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) {
      ++i;
    }
    if (i > start) {
      found.push_back(text.substr(start, i - start));
    }
  }
  return found;
}

// A plain decimal number: digits only, small enough that no arithmetic below overflows.
std::optional<std::uint64_t> decimal(std::string_view word) {
  if (word.empty() || word.size() > 18) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// QUOTA / PERIOD processors rounded up; 0 (no limit) unless both are positive numbers.
std::size_t processors(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) {
    return 0;
  }
  const std::uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(whole, std::numeric_limits<std::size_t>::max()));
}

// cgroup v2: "QUOTA PERIOD" in cpu.max ("max PERIOD" when there is no limit).
std::size_t limit_v2(const std::string& directory) {
  const auto text = read_file(directory + "/cpu.max", CONTROL_FILE_BYTES);
  if (!text) {
    return 0;
  }
  const auto fields = words(*text);
  if (fields.size() != 2) {
    return 0;
  }
  return processors(decimal(fields[0]), decimal(fields[1]));
}

// A control file of a single number.
std::optional<std::uint64_t> single_number(const std::string& path) {
  const auto text = read_file(path, CONTROL_FILE_BYTES);
  if (!text) {
    return std::nullopt;
  }
  const auto fields = words(*text);
  if (fields.size() != 1) {
    return std::nullopt;
  }
  return decimal(fields[0]);  // -1, no limit, is no decimal number either
}

// cgroup v1: cpu.cfs_quota_us (-1 when there is no limit) and cpu.cfs_period_us.
std::size_t limit_v1(const std::string& directory) {
  const auto quota = single_number(directory + "/cpu.cfs_quota_us");
  if (!quota) {
    return 0;
  }
  return processors(quota, single_number(directory + "/cpu.cfs_period_us"));
}

// The directories from base/<path> up to base itself, deepest first. A path that leads outside
// the hierarchy (a ".." component) gives base alone.
std::vector<std::string> directories_up(const std::string& base, std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      parts.clear();
      break;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::vector<std::string> found;
  for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
    std::string directory = base;
    for (std::size_t k = 0; k < depth; ++k) {
      directory += '/';
      directory += parts[k];
    }
    found.push_back(std::move(directory));
  }
  return found;
}

bool lists_cpu(std::string_view controllers) {
  std::size_t i = 0;
  while (i <= controllers.size()) {
    std::size_t end = controllers.find(',', i);
    if (end == std::string_view::npos) {
      end = controllers.size();
    }
    if (controllers.substr(i, end - i) == "cpu") {
      return true;
    }
    i = end + 1;
  }
  return false;
}

std::size_t read_limit(std::string_view root, std::string_view membership_file) {
  std::string base(root);
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  const auto membership = read_file(std::string(membership_file), MEMBERSHIP_FILE_BYTES);
  if (!membership) {
    return 0;
  }
  std::size_t smallest = 0;
  auto consider = [&](std::size_t limit) {
    if (limit > 0 && (smallest == 0 || limit < smallest)) {
      smallest = limit;
    }
  };
  std::string_view lines(*membership);
  while (!lines.empty()) {
    std::size_t end = lines.find('\n');
    if (end == std::string_view::npos) {
      end = lines.size();
    }
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    // "ID:CONTROLLERS:PATH"; the path may itself contain colons.
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string_view::npos ? std::string_view::npos : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      for (const auto& directory : directories_up(base, path)) {
        consider(limit_v2(directory));
      }
    } else if (lists_cpu(controllers)) {
      std::vector<std::string> bases{base + "/cpu"};
      if (controllers != "cpu") {
        bases.push_back(base + "/" + std::string(controllers));
      }
      for (const auto& controller_base : bases) {
        for (const auto& directory : directories_up(controller_base, path)) {
          consider(limit_v1(directory));
        }
      }
    }
  }
  return smallest;
}

}  // namespace

std::size_t cgroup_cpu_limit(std::string_view root, std::string_view membership_file) noexcept {
  try {
    return read_limit(root, membership_file);
  } catch (...) {
    return 0;  // out of memory for a path: no limit known
  }
}

std::size_t cgroup_cpu_limit() noexcept {
  return cgroup_cpu_limit("/sys/fs/cgroup", "/proc/self/cgroup");
}

}  // namespace filmox
