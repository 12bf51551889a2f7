// A deployment's environment as exports see it: one value per key, with the quotes that the app
// itself would remove already removed, the test for required keys, and the boot.env file that an
// export carries. The line splitting is envfile's.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/envfile/envfile.h"

namespace zarnu::export_ {

// The keys besides the two database addresses that every deployment must set, in this order.
inline constexpr std::array<std::string_view, 4> kRequiredAppKeys = {
    "ZARNU_ENCRYPTION_KEY", "BETTER_AUTH_SECRET", "BETTER_AUTH_URL", "ZARNU_OWNER_EMAIL"};

// The keys that belong to one install rather than to the deployment: never written into
// boot.env, since the install that loads an export sets its own.
inline constexpr std::array<std::string_view, 10> kInstallKeys = {
    "DATABASE_URL",         "DATABASE_AUTH_TOKEN",
    "MASTRA_DATABASE_URL",  "MASTRA_DATABASE_AUTH_TOKEN",
    "ZARNU_DB_DRIVER",      "SQLD_AUTH_JWT_KEY",
    "SQLD_ADMIN_KEY",       "ZARNU_MAINTENANCE",
    "ZARNU_UPDATER_SOCKET", "ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS"};

// How the values of an env file are taken.
enum class Form {
  Plain,  // as a deployment's platform reads its file: the quotes and escapes that plain removes
  Raw,    // verbatim, as the stack hands the install's .env to the app's containers
};

// Every key once, in the order of its first line, each with its value as the app sees it.
// Built whole by FromFile; afterwards changed only by Set.
class Env {
 public:
  // The value; empty when the key is absent.
  std::string Get(std::string_view key) const;
  // Stores the value; a new key goes last, an existing one keeps its place.
  void Set(std::string_view key, std::string value);
  // "KEY=value" for every key in order, the value verbatim.
  std::vector<std::string> Lines() const;
  // The text of an env file for a deployment elsewhere, which ReadEnv (Form::Plain) reads back
  // into the same values byte for byte: "KEY=value\n" for every key in order, the value bare when
  // it is empty or made only of letters, digits and "_-.,:/@+=%~?&", otherwise in double quotes
  // with "\\", "\"" and a line feed written as \\, \" and \n.
  std::string FileText() const;
  // The required keys (DATABASE_URL, MASTRA_DATABASE_URL, then kRequiredAppKeys) whose value is
  // absent or only white space, in that order; empty when none is.
  std::vector<std::string> Missing() const;
  // The text of boot.env: "KEY=value\n" for every key in order but the install keys and the
  // keys in drop (compared exactly). A value that reads back as another one (it begins and
  // ends with the same quote character, which plain would remove) is written in single quotes,
  // which plain takes verbatim, so ParseEnv gives back every value as it is here. Fails with
  // "KEY holds a line break, which an env file cannot carry; drop it with --drop-env KEY and set
  // it again after loading" for a kept value with a carriage return or line feed, and returns
  // no text then.
  Result<std::string> Boot(const std::vector<std::string>& drop) const;

 private:
  friend Env FromFile(const envfile::File& file, Form form);
  std::vector<std::string> keys_;
  std::map<std::string, std::string, std::less<>> values_;
};

// One entry per key of file, in the order of its first line, with the value of its last line
// in the given form.
Env FromFile(const envfile::File& file, Form form = Form::Plain);

// Reads the env file at path, which must exist (unlike envfile::Read, a missing file fails with
// the file system's error). A malformed line fails with "PATH: line N is not KEY=VALUE".
Result<Env> ReadEnv(const std::filesystem::path& path, Form form = Form::Plain);

// Reads env text (boot.env); a malformed line fails with "line N is not KEY=VALUE".
Result<Env> ParseEnv(std::string_view text);

// For this package: the value that the app sees for the raw text after a line's "=". One
// trailing carriage return goes; then "…" of two or more characters loses its quotes and has
// \\, \" and \n (a line feed) unescaped in one pass, every other backslash kept; '…' of two or
// more characters loses its quotes and keeps its inside verbatim. Blanks are never trimmed.
std::string plain(std::string_view raw);

}  // namespace zarnu::export_
