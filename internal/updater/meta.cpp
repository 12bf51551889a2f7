#include "internal/updater/meta.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"
#include "internal/updater/images.h"

namespace zarnu::updater {

namespace {

constexpr size_t kMaxMetaBytes = 64 << 10;
constexpr size_t kMaxNotesBytes = 256 << 10;

// ---------------------------------------------------------------------------------------------
// Semantic versions

struct SemVer {
  std::string_view major, minor, patch;  // digits, no leading zero
  std::vector<std::string_view> pre;     // empty for a release
};

bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool number(std::string_view s) { return digitsOnly(s) && (s.size() == 1 || s[0] != '0'); }

// Identifiers of a pre-release or build part: non-empty runs of [0-9A-Za-z-] between dots.
std::optional<std::vector<std::string_view>> identifiers(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!ok) return std::nullopt;
    }
    out.push_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<SemVer> parseSemVer(std::string_view v) {
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    if (!identifiers(v.substr(plus + 1))) return std::nullopt;
    v = v.substr(0, plus);
  }
  SemVer out;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(v.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (auto id : *pre) {
      if (digitsOnly(id) && !number(id)) return std::nullopt;
    }
    out.pre = std::move(*pre);
    v = v.substr(0, dash);
  }
  auto parts = base::Split(v, ".");
  if (parts.size() != 3) return std::nullopt;
  size_t at = 0;
  std::string_view* fields[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    *fields[i] = v.substr(at, parts[i].size());
    at += parts[i].size() + 1;
    if (!number(*fields[i])) return std::nullopt;
  }
  return out;
}

// Numbers without leading zeros: the longer is the larger.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int comparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? 1 : -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = digitsOnly(a[i]), bn = digitsOnly(b[i]);
    int c;
    if (an && bn) {
      c = compareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers order below alphanumeric ones
    } else {
      int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---------------------------------------------------------------------------------------------
// The release site

std::mutex toolVersionMu;
std::optional<std::string> toolVersionOverride;

// One client for every request to the release site, so that its connections are kept. It has
// the client's connect and stall limits and no overall time-out: the caller's context bounds a
// request.
Result<const http::Client*> siteClient() {
  static const Result<http::Client>* client = new Result<http::Client>(http::Client::New({}));
  if (!*client) return client->error();
  return &client->value();
}

Result<std::unique_ptr<http::ResponseStream>> getFromSite(const Context& ctx,
                                                          const std::string& url,
                                                          std::string_view accept) {
  auto client = siteClient();
  if (!client) return client.error();
  http::Request req;
  req.url = url;
  req.headers.Set("User-Agent", "zarnu/" + ToolVersion());
  if (!accept.empty()) req.headers.Set("Accept", std::string(accept));
  return (*client)->Stream(ctx, std::move(req));
}

// Up to max bytes of the body; a longer body is cut there without error. truncated tells
// whether the limit was reached.
Result<std::string> readUpTo(http::ResponseStream& s, size_t max, bool* truncated = nullptr) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    auto n = s.Read(buf, std::min(sizeof buf, max - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (truncated != nullptr) *truncated = out.size() == max;
  return out;
}

std::string versionURL(std::string_view version, std::string_view file) {
  return fmt::format("{}/v{}/{}", settings::ReleaseBaseURL(), version, file);
}

// Reads one JSON value from the start of body, ignoring whatever follows it, and takes its
// members by name without regard to case (the last of several wins). Texts and null are
// accepted as members' values; null leaves the member empty.
Result<Meta> decodeMeta(const std::string& body) {
  if (base::TrimSpace(body).empty()) return Error("unexpected end of JSON input");
  nlohmann::ordered_json v;
  try {
    std::istringstream in(body);
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    // The library's own prefix goes, and the text it read last: that can be most of the body.
    std::string_view what = e.what();
    if (size_t at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
    what = what.substr(0, what.find("; last read"));
    return Error(std::string(what));
  }
  Meta meta;
  if (v.is_null()) return meta;
  if (!v.is_object()) return Errorf("cannot read a JSON {} as the metadata object", v.type_name());
  for (const auto& [key, value] : v.items()) {
    std::string* field = base::EqualFold(key, "version")  ? &meta.Version
                         : base::EqualFold(key, "minCli") ? &meta.MinCli
                                                          : nullptr;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      return Errorf("cannot read a JSON {} as the text of member {}", value.type_name(), key);
    }
    *field = value.get<std::string>();
  }
  return meta;
}

// Whether rest, the end of a text cut at a limit, is the beginning of a well-formed character
// that the cut split.
bool splitCharacter(std::string_view rest) {
  if (rest.empty() || rest.size() > 3) return false;
  for (char second : {'\x80', '\x90', '\xa0'}) {
    std::string whole(rest);
    if (whole.size() == 1) whole += second;
    for (size_t n = whole.size(); n < 4; ++n) {
      if (base::UTF8Len(whole) == whole.size()) return true;
      whole += '\x80';
    }
    if (base::UTF8Len(whole) == whole.size()) return true;
  }
  return false;
}

// s with each byte that starts no well-formed character replaced by U+FFFD; with cut, a
// character split at the end of s is dropped first.
std::string wellFormed(std::string_view s, bool cut) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = base::UTF8Len(s.substr(i));
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (cut && splitCharacter(s.substr(i))) break;
    out += "\xef\xbf\xbd";
    ++i;
  }
  return out;
}

// Unicode white space at either end of a well-formed text goes (as the blanks, line breaks,
// U+0085, U+00A0 and the Zs, Zl and Zp characters).
std::string_view trimWhiteSpace(std::string_view s) {
  static const char* const kSpaces[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (bool changed = true; changed;) {
    changed = false;
    std::string_view t = base::TrimSpace(s);
    if (t.size() != s.size()) changed = true;
    s = t;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = parseSemVer(a), pb = parseSemVer(b);
  if (!pa || !pb) return pa ? 1 : pb ? -1 : 0;
  for (auto [x, y] : {std::pair{pa->major, pb->major}, std::pair{pa->minor, pb->minor},
                      std::pair{pa->patch, pb->patch}}) {
    if (int c = compareNumbers(x, y); c != 0) return c;
  }
  return comparePre(pa->pre, pb->pre);
}

std::string ToolVersion() {
  std::lock_guard lock(toolVersionMu);
  return toolVersionOverride ? *toolVersionOverride : settings::Version();
}

ScopedToolVersion::ScopedToolVersion(std::string version) {
  std::lock_guard lock(toolVersionMu);
  old_ = toolVersionOverride;
  toolVersionOverride = std::move(version);
}

ScopedToolVersion::~ScopedToolVersion() {
  std::lock_guard lock(toolVersionMu);
  toolVersionOverride = old_;
}

std::string MetaURL(std::string_view version) { return versionURL(version, kMetaFile); }
std::string NotesURL(std::string_view version) { return versionURL(version, "release.md"); }

Result<std::optional<Meta>> FetchMeta(const Context& ctx, std::string_view version) {
  std::string url = MetaURL(version);
  auto resp = getFromSite(ctx, url, "");
  if (!resp) return resp.error();
  auto& s = **resp;
  if (s.status == 403 || s.status == 404) return std::optional<Meta>();
  if (s.status != 200) return Errorf("{} answered {}", url, s.status);
  auto body = readUpTo(s, kMaxMetaBytes);
  if (!body) return body.error();
  auto meta = decodeMeta(*body);
  if (!meta) return Errorf("{}: {}", url, meta.error());
  if (meta->Version != version || !IsReleaseVersion(meta->MinCli)) {
    return Errorf("{} does not describe {}", url, version);
  }
  return std::optional<Meta>(std::move(*meta));
}

bool CLISatisfies(std::string_view minCli) {
  std::string tool = ToolVersion();
  if (!IsReleaseVersion(tool)) return true;
  return CompareVersions(tool, minCli) >= 0;
}

Result<std::optional<std::string>> FetchNotes(const Context& ctx, std::string_view version) {
  std::string url = NotesURL(version);
  auto resp = getFromSite(ctx, url, "text/markdown, text/plain");
  if (!resp) return resp.error();
  auto& s = **resp;
  if (s.status == 404) return std::optional<std::string>();
  if (s.status != 200) return Errorf("{} answered {}", url, s.status);
  bool cut = false;
  auto body = readUpTo(s, kMaxNotesBytes, &cut);
  if (!body) return body.error();
  // Notes travel in protobuf strings, which must be well-formed UTF-8.
  std::string text = wellFormed(*body, cut);
  return std::optional<std::string>(std::string(trimWhiteSpace(text)));
}

}  // namespace zarnu::updater
