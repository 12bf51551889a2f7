/*
 * Turns env text into one value per key and writes it out again, for another deployment or as
 * boot.env. Text is split by envfile and reaches FromFile, which stores each key through Set, its
 * quotes undone by plain unless the form is Raw. The order lives in keys_ and the values in
 * values_; the writers look up each key without checking the result, so a key in one must be in
 * the other. FileText and Boot quote differently, but plain must undo both, so a change to it
 * affects them too.
 */
#include "internal/export/env.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace zarnu::export_ {

namespace {

// The length test matters for a lone quote, which is both first and last character: without it
// plain would turn that value into nothing.
bool quotedBy(std::string_view v, char quote) {
  return v.size() >= 2 && v.front() == quote && v.back() == quote;
}

// A value as a line of a deployment's env file: bare when no reader could take it for anything
// else (no blank to trim, no "#" to start a comment, no quote or backslash to interpret, no "$"
// to expand), otherwise in the double quotes that plain undoes.
std::string fileValue(std::string_view value) {
  // Bytes outside ASCII are not in the list and lead to quotes. An empty value passes all_of and
  // stays bare.
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.,:/@+=%~?&").find(c) != std::string_view::npos;
  };
  if (std::all_of(value.begin(), value.end(), safe)) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      // A carriage return goes in unescaped: the closing quote follows it, so it is not the last
      // character of the line, the one that plain drops.
      out += c;
    }
  }
  out += '"';
  return out;
}

bool isInstallKey(std::string_view key) {
  return std::find(kInstallKeys.begin(), kInstallKeys.end(), key) != kInstallKeys.end();
}

}  // namespace

std::string plain(std::string_view raw) {
  // Has to come before the quote tests: in "b" followed by a carriage return the last character is
  // not the quote, and the quotes would stay.
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (quotedBy(raw, '"')) {
    std::string_view inside = raw.substr(1, raw.size() - 2);
    std::string out;
    out.reserve(inside.size());
    for (size_t i = 0; i < inside.size(); ++i) {
      char c = inside[i];
      if (c == '\\' && i + 1 < inside.size()) {
        char next = inside[i + 1];
        if (next == '\\' || next == '"' || next == 'n') {
          out += next == 'n' ? '\n' : next;
          // Skips the escaped character so that it is not looked at again: \\n gives a backslash
          // and an n, not a line feed.
          ++i;
          continue;
        }
      }
      out += c;
    }
    return out;
  }
  if (quotedBy(raw, '\'')) return std::string(raw.substr(1, raw.size() - 2));
  return std::string(raw);
}

std::string Env::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void Env::Set(std::string_view key, std::string value) {
  auto it = values_.find(key);
  if (it != values_.end()) {
    it->second = std::move(value);
    return;
  }
  keys_.emplace_back(key);
  values_.emplace(std::string(key), std::move(value));
}

std::vector<std::string> Env::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(keys_.size());
  for (const auto& k : keys_) lines.push_back(k + "=" + values_.find(k)->second);
  return lines;
}

std::string Env::FileText() const {
  std::string out;
  for (const auto& key : keys_) {
    out += key;
    out += '=';
    out += fileValue(values_.find(key)->second);
    out += '\n';
  }
  return out;
}

std::vector<std::string> Env::Missing() const {
  std::vector<std::string_view> required = {"DATABASE_URL", "MASTRA_DATABASE_URL"};
  required.insert(required.end(), kRequiredAppKeys.begin(), kRequiredAppKeys.end());
  std::vector<std::string> missing;
  for (auto key : required) {
    // Get returns the empty text for an absent key, so absent, empty and blank values are one case
    // here.
    if (base::TrimSpace(Get(key)).empty()) missing.emplace_back(key);
  }
  return missing;
}

Result<std::string> Env::Boot(const std::vector<std::string>& drop) const {
  std::string out;
  for (const auto& key : keys_) {
    if (isInstallKey(key)) continue;
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    const std::string& value = values_.find(key)->second;
    // Comes after the two skips, so a line break in an install key or a dropped key does not fail
    // the export.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Errorf(
          "{} holds a line break, which an env file cannot carry; drop it with --drop-env {} and "
          "set it again after loading",
          key, key);
    }
    // Written bare, such a value would lose its quotes (and have its escapes undone) when read
    // back; plain takes single quotes verbatim.
    if (quotedBy(value, '"') || quotedBy(value, '\'')) {
      out += key + "='" + value + "'\n";
    } else {
      out += key + "=" + value + "\n";
    }
  }
  return out;
}

Env FromFile(const envfile::File& file, Form form) {
  Env env;
  for (auto& key : file.Keys()) {
    // Keys() names each key once, so Set only appends here; the last line's value comes from
    // Value.
    std::string value = file.Value(key);
    env.Set(key, form == Form::Raw ? std::move(value) : plain(value));
  }
  return env;
}

Result<Env> ReadEnv(const std::filesystem::path& path, Form form) {
  struct stat st;
  // envfile::Read would take a missing file for an empty one, so its existence is checked first.
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat", path, errno);
  auto file = envfile::Read(path);
  if (!file) return file.error();
  return FromFile(*file, form);
}

Result<Env> ParseEnv(std::string_view text) {
  auto file = envfile::Parse(text);
  if (!file) return file.error();
  return FromFile(*file);
}

}  // namespace zarnu::export_
