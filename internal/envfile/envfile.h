// Env files: the install's .env, the per-service files under env/, a deployment's environment
// file and the environment inside an export. Operators edit these files by hand, so a read and
// a write keep comments, blank lines and the order of lines; only the lines a change touches are
// rewritten. Values are verbatim: no quotes or escapes are interpreted.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zarnu::envfile {

// A setting as it stands in a file: the key, the value of its last line and that line's number
// in String(), counted from 1.
struct Setting {
  std::string Key;
  std::string Value;
  size_t Line = 0;
};

class File {
 public:
  // The value of the last line of key, or nothing when no line has it.
  std::optional<std::string> Get(std::string_view key) const;
  // The value of the last line of key; empty when no line has it.
  std::string Value(std::string_view key) const;

  // Gives the first line of key the value and drops every later line of it, keeping all other
  // lines in their order; appends a KEY=VALUE line when key has none. Fails, changing nothing,
  // for a key that is empty, holds white space or "=", or starts with "#", and for a value that
  // holds a line break: written out, such a line would make the file unreadable. The value is
  // never part of the error.
  Result<void> Set(std::string_view key, std::string_view value);
  // Drops every line of key; comments and blank lines stay.
  void Unset(std::string_view key);

  // The keys in the order of their first line, each once.
  std::vector<std::string> Keys() const;
  // Every key with the value of its last line.
  std::map<std::string, std::string> Map() const;
  // Every key with its last line, in the order of those lines.
  std::vector<Setting> Settings() const;

  // The file's text: each line followed by a newline. An empty File is the empty text.
  std::string String() const;
  // Replaces path atomically with String() (mode 0600), creating its missing folders with mode
  // 0700. Until the rename the old file stays untouched; errors are returned as they come. A
  // path that is a symbolic link updates the file it points to (the replace happens in that
  // file's folder) and the link stays.
  Result<void> Write(const std::filesystem::path& path) const;

 private:
  friend Result<File> Parse(std::string_view text);

  struct Line {
    std::string raw;    // a comment or blank line as read; empty for a setting
    std::string key;    // empty for a comment or blank line
    std::string value;  // verbatim; empty for a comment or blank line
  };
  std::vector<Line> lines_;
};

// Reads text: one final newline is dropped and the rest split at "\n" (a carriage return stays
// part of its line). A line that is blank or starts with "#" once trimmed is kept as it is; any
// other line is cut at its first "=" into a key (trimmed) and a value (verbatim). A line without
// "=", with an empty key or with a blank or tab inside the key fails with
// "line N is not KEY=VALUE", lines counted from 1.
Result<File> Parse(std::string_view text);

// Reads and parses the file at path. A missing file gives an empty File and no error; another
// read error is returned as it is; a parse error comes as "<path>: line N is not KEY=VALUE".
Result<File> Read(const std::filesystem::path& path);

// The SHA-256 digest of the file's bytes as 64 lower-case hex digits; the empty text and no
// error for a missing file. Any edit, a comment included, changes it.
Result<std::string> Hash(const std::filesystem::path& path);

}  // namespace zarnu::envfile
