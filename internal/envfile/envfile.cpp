/*
 * Reads, edits and writes files of KEY=VALUE lines and keeps their comments, blank lines and
 * order. Parse turns the text into one entry per line: either a raw line with an empty key, or a
 * key with its value. Lookups skip entries with an empty key, so that mark must never be used for
 * a real setting. Where a key occurs more than once the last line counts, and Set and Unset remove
 * the duplicates. Write puts the result of String in place atomically.
 */
#include "internal/envfile/envfile.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace zarnu::envfile {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Why key cannot be written as the key of a line that Parse reads back, or nothing.
std::optional<Error> checkKey(std::string_view key) {
  // An empty key marks a raw line, so such a setting would be lost when written.
  if (key.empty()) return Error("an env key cannot be empty");
  if (std::any_of(key.begin(), key.end(), isSpace)) {
    return Errorf("env key {} holds white space", base::Quote(key));
  }
  // Parse would take the line for a comment.
  if (key.front() == '#') return Errorf("env key {} starts with \"#\"", base::Quote(key));
  // Written out, the part behind "=" would become the start of the value.
  if (key.find('=') != std::string_view::npos) {
    // Key "A=B" with value "c" would be written as A=B=c and read back as A with the value "B=c".
    return Errorf("env key {} holds \"=\"", base::Quote(key));
  }
  return std::nullopt;
}

}  // namespace

Result<File> Parse(std::string_view text) {
  // Drops one final line break only, since String ends each line with one. Otherwise every read
  // and write would add an empty line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  File f;
  size_t number = 0;
  for (;;) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') {
      f.lines_.push_back({std::string(line), "", ""});
    } else {
      size_t eq = line.find('=');
      std::string_view key =
          eq == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(0, eq));
      // Also catches a line without "=", whose key is empty here, so eq is valid below. A line
      // such as "export A=1" is refused for the blank inside its key.
      if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
        return Errorf("line {} is not KEY=VALUE", number);
      }
      // The value is kept exactly, with blanks and quotes: "A = x" gives key "A" and value " x".
      f.lines_.push_back({"", std::string(key), std::string(line.substr(eq + 1))});
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return f;
}

Result<File> Read(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file reads as an empty one, so the first Write can create it.
    if (data.error().Is(base::ErrNotExist)) return File();
    return data.error();
  }
  auto f = Parse(*data);
  if (!f) return Errorf("{}: {}", path, f.error());
  return f;
}

std::optional<std::string> File::Get(std::string_view key) const {
  // Searches from the end because the last line of a key counts.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!it->key.empty() && it->key == key) return it->value;
  }
  return std::nullopt;
}

// A missing key and an empty value look the same here; Get tells them apart.
std::string File::Value(std::string_view key) const { return Get(key).value_or(""); }

Result<void> File::Set(std::string_view key, std::string_view value) {
  if (auto err = checkKey(key)) return *err;
  // The rest of the value would be read back as a line of its own.
  if (value.find('\n') != std::string_view::npos) {
    return Errorf("the value of {} holds a line break", key);
  }
  auto first = std::find_if(lines_.begin(), lines_.end(),
                            [&](const Line& l) { return !l.key.empty() && l.key == key; });
  if (first == lines_.end()) {
    lines_.push_back({"", std::string(key), std::string(value)});
    return Ok();
  }
  // The first line keeps its place and later ones go, or Get would still find an old value there.
  // Setting A to 3 in A=1, B=2, A=9 leaves A=3, B=2.
  first->value = std::string(value);
  lines_.erase(std::remove_if(std::next(first), lines_.end(),
                              [&](const Line& l) { return !l.key.empty() && l.key == key; }),
               lines_.end());
  return Ok();
}

void File::Unset(std::string_view key) {
  // Removes every line of the key, as an earlier duplicate would otherwise come into force.
  lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                              [&](const Line& l) { return !l.key.empty() && l.key == key; }),
               lines_.end());
}

std::vector<std::string> File::Keys() const {
  std::vector<std::string> keys;
  std::set<std::string_view> seen;
  for (const auto& l : lines_) {
    if (!l.key.empty() && seen.insert(l.key).second) keys.push_back(l.key);
  }
  return keys;
}

std::map<std::string, std::string> File::Map() const {
  std::map<std::string, std::string> m;
  for (const auto& l : lines_) {
    if (!l.key.empty()) m[l.key] = l.value;
  }
  return m;
}

std::vector<Setting> File::Settings() const {
  // The views point into lines_, which does not change here.
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].key.empty()) last[lines_[i].key] = i;
  }
  std::vector<Setting> out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (!l.key.empty() && last[l.key] == i) out.push_back({l.key, l.value, i + 1});
  }
  return out;
}

std::string File::String() const {
  std::string out;
  for (const auto& l : lines_) {
    if (l.key.empty()) {
      out += l.raw;
    } else {
      out += l.key;
      out += '=';
      out += l.value;
    }
    out += '\n';
  }
  return out;
}

namespace {

// The file that path names once its symbolic links are followed (the last one may point at a
// file that does not exist yet), so that the atomic replace happens beside the file itself and
// leaves the link in place. A path that is no link is its own target.
Result<std::filesystem::path> linkTarget(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path at = path;
  // As many links as the kernel follows in one path.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto status = fs::symlink_status(at, ec);
    if (ec || !fs::is_symlink(status)) return at;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return base::ErrnoError("readlink", at, ec.value());
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return base::ErrnoError("open", path, ELOOP);
}

}  // namespace

Result<void> File::Write(const std::filesystem::path& path) const {
  auto target = linkTarget(path);
  if (!target) return target.error();
  // A bare file name has no parent folder to create.
  if (target->has_parent_path()) {
    if (auto r = base::MakeDirs(target->parent_path(), 0700); !r) return r;
  }
  return base::WriteFileAtomic(*target, String(), 0600);
}

Result<std::string> Hash(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file gives an empty string, which differs from the digest of any file.
    if (data.error().Is(base::ErrNotExist)) return std::string();
    return data.error();
  }
  return base::SHA256Hex(*data);
}

}  // namespace zarnu::envfile
