/*
 * Converts archive headers and metadata between structs and JSON text, and bounds the total key
 * derivation work of a list of parameters. Decoding parses the text into a tree, then walks its
 * members, folds each name and hands the value to a reader for the field's type; a path string
 * travels along so that errors can say where they arose. The outer decoder keeps the header as raw
 * bytes, which go to the header decoder separately. Unknown members are skipped, missing ones
 * leave defaults, and the first failure ends the decoding. Encoding builds ordered JSON, so
 * members appear in the order they are assigned.
 */
#include "internal/archive/metadata.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/archive/json.h"
#include "internal/base/base64.h"

namespace zarnu::archive::detail {

namespace {

using nlohmann::ordered_json;
using Kind = Value::Kind;

// A member name folded for matching without regard to case: ASCII letters lowered, and the
// two non-ASCII letters whose simple case folding is an ASCII letter (U+017F long s, U+212A
// Kelvin sign) replaced by it.
std::string fold(std::string_view name) {
  // substr shortens at the end of the name, so a cut-off sequence matches neither pattern and its
  // bytes are copied as they are. Other non-ASCII letters also pass unchanged and match only
  // themselves.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (name.substr(i, 2) == "\xc5\xbf") {
      out += 's';
      ++i;
    } else if (name.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      // Two here and one from the loop step over the three bytes of the Kelvin sign.
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The articles are part of the names, so that they fit straight into the sentence typeError
// builds, such as "cannot read a string as an array at files".
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

Error typeError(const Value& v, std::string_view want, std::string_view at) {
  return Errorf("cannot read {} as {} at {}", kindName(v.kind), want, at);
}

// null leaves the field as it is, as JSON readers do.
Result<void> readString(const Value& v, std::string& out, std::string_view at) {
  if (v.kind == Kind::Null) return Ok();
  if (v.kind != Kind::String) return typeError(v, "a string", at);
  out = v.text;
  return Ok();
}

// Null empties the field here, whereas readString keeps what was there. The decoder's own message
// is kept and the path is added to it.
Result<void> readBytes(const Value& v, std::string& out, std::string_view at) {
  if (v.kind == Kind::Null) {
    out.clear();
    return Ok();
  }
  if (v.kind != Kind::String) return typeError(v, "base64 bytes", at);
  auto bytes = base::DecodeBase64(v.text);
  if (!bytes) return Errorf("{} at {}", bytes.error(), at);
  out = std::move(*bytes);
  return Ok();
}

// An integer literal within [min, max]: no fraction, no exponent.
Result<int64_t> readInteger(const Value& v, int64_t min, uint64_t max, std::string_view want,
                            std::string_view at) {
  // Null is refused like other kinds, so callers that allow it must handle it first.
  if (v.kind != Kind::Number) return typeError(v, want, at);
  std::string_view t = v.text;
  bool negative = t.starts_with('-');
  if (negative) t.remove_prefix(1);
  auto bad = [&] { return Errorf("cannot read the number {} as {} at {}", v.text, want, at); };
  // The sign is already gone, so this refuses a point or an exponent, even in 3.0 or 1e2. The
  // parser guarantees at least one digit, so t is not empty.
  if (t.find_first_not_of("0123456789") != std::string_view::npos) return bad();
  uint64_t n = 0;
  for (char c : t) {
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. For
    // 18446744073709551616 the last step has n = 1844674407370955161 and d = 6; the limit is
    // 1844674407370955160, so it is refused, while a final 5 would pass.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return bad();
    n = n * 10 + d;
  }
  if (negative) {
    // The magnitude of min, found without negating min itself, which would overflow for the lowest
    // int64_t. With min 0 the sum wraps to 0, so -0 passes and -1 does not.
    if (n > uint64_t(-(min + 1)) + 1) return bad();
    // Zero goes first because n - 1 would wrap. For n = 2^63 the negation is applied to 2^63 - 1
    // and one more is taken off, which reaches the lowest int64_t without overflow.
    return n == 0 ? 0 : -int64_t(n - 1) - 1;
  }
  if (n > max) return bad();
  // Keeps the value only while max fits int64_t; a uint64_t field would need another return type.
  return int64_t(n);
}

// The range follows from the field's type, but want is written by hand at each call, so changing a
// field's width means changing its text too. Null leaves the field as it was.
template <class T>
Result<void> readNumber(const Value& v, T& out, std::string_view want, std::string_view at) {
  if (v.kind == Kind::Null) return Ok();
  auto n = readInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), want, at);
  if (!n) return n.error();
  out = T(*n);
  return Ok();
}

// Null unsets the parameters; an object, even an empty one, makes them present. That difference is
// what encodeHeader writes back as null or an object.
Result<void> readKDF(const Value& v, std::optional<keys::KDF>& out, const std::string& at) {
  if (v.kind == Kind::Null) {
    out.reset();
    return Ok();
  }
  if (v.kind != Kind::Object) return typeError(v, "key derivation parameters", at);
  if (!out) out.emplace();
  for (const auto& [name, m] : v.members) {
    std::string k = fold(name);
    // Stays a success when no name matches, which is how unknown members are passed over.
    Result<void> r;
    if (k == "name") {
      r = readString(m, out->Name, at + ".name");
    } else if (k == "t") {
      r = readNumber(m, out->T, "an unsigned 32-bit integer", at + ".t");
    } else if (k == "m") {
      r = readNumber(m, out->M, "an unsigned 32-bit integer", at + ".m");
    } else if (k == "p") {
      r = readNumber(m, out->P, "an unsigned 8-bit integer", at + ".p");
    } else if (k == "salt") {
      r = readBytes(m, out->Salt, at + ".salt");
    }
    if (!r) return r;
  }
  return Ok();
}

// Each item of an array (null: no items) with its own path.
template <class T, class F>
Result<void> readArray(const Value& v, std::vector<T>& out, std::string_view at, F item) {
  if (v.kind == Kind::Null) {
    out.clear();
    return Ok();
  }
  if (v.kind != Kind::Array) return typeError(v, "an array", at);
  // Sized up front with fresh elements, so a null item ends up as a default one and a repeated
  // array member replaces the earlier list instead of extending it.
  out.assign(v.items.size(), T{});
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (auto r = item(v.items[i], out[i], fmt::format("{}[{}]", at, i)); !r) return r;
  }
  return Ok();
}

// Null is let through as an object without members: the callers' loops then do nothing and the
// defaults remain.
Result<void> readObject(const Value& v, std::string_view want, std::string_view at) {
  if (v.kind != Kind::Object && v.kind != Kind::Null) return typeError(v, want, at);
  return Ok();
}

// Paths use the spelling given here, not the one in the input, so an error for "WRAPPEDKEY" still
// says wrappedKey.
Result<void> readRecipient(const Value& v, Recipient& r, const std::string& at) {
  if (auto ok = readObject(v, "a recipient", at); !ok) return ok;
  for (const auto& [name, m] : v.members) {
    std::string k = fold(name);
    Result<void> res;
    if (k == "fingerprint") {
      res = readString(m, r.Fingerprint, at + ".fingerprint");
    } else if (k == "ephemeral") {
      res = readBytes(m, r.Ephemeral, at + ".ephemeral");
    } else if (k == "wrappedkey") {
      res = readBytes(m, r.WrappedKey, at + ".wrappedKey");
    } else if (k == "kdf") {
      res = readKDF(m, r.KDF, at + ".kdf");
    }
    if (!res) return res;
  }
  return Ok();
}

// Checks types alone: the hash is stored as text, without a look at its length or digits.
Result<void> readFile(const Value& v, File& f, const std::string& at) {
  if (auto ok = readObject(v, "a file", at); !ok) return ok;
  for (const auto& [name, m] : v.members) {
    std::string k = fold(name);
    Result<void> res;
    if (k == "name") {
      res = readString(m, f.Name, at + ".name");
    } else if (k == "size") {
      res = readNumber(m, f.Size, "a signed 64-bit integer", at + ".size");
    } else if (k == "sha256") {
      res = readString(m, f.SHA256, at + ".sha256");
    }
    if (!res) return res;
  }
  return Ok();
}

ordered_json kdfJSON(const keys::KDF& kdf) {
  ordered_json j;
  j["name"] = kdf.Name;
  j["t"] = kdf.T;
  j["m"] = kdf.M;
  j["p"] = unsigned(kdf.P);
  j["salt"] = base::EncodeBase64(kdf.Salt);
  return j;
}

}  // namespace

Result<std::string> encodeHeader(const Header& header) {
  ordered_json h;
  h["createdAt"] = header.CreatedAt;
  h["appVersion"] = header.AppVersion;
  h["migration"] = header.Migration;
  h["source"] = header.Source;
  h["maintenanceSince"] =
      header.MaintenanceSince ? ordered_json(*header.MaintenanceSince) : ordered_json(nullptr);
  // Assigned even when there is nothing to add, so that an empty list is written as [] and the
  // member is not missing.
  h["files"] = ordered_json::array();
  for (const auto& f : header.Files) h["files"].push_back(f);
  h["recipients"] = ordered_json::array();
  for (const auto& r : header.Recipients) {
    ordered_json rec;
    rec["fingerprint"] = r.Fingerprint;
    rec["ephemeral"] = base::EncodeBase64(r.Ephemeral);
    rec["wrappedKey"] = base::EncodeBase64(r.WrappedKey);
    rec["kdf"] = r.KDF ? kdfJSON(*r.KDF) : ordered_json(nullptr);
    h["recipients"].push_back(std::move(rec));
  }
  try {
    return h.dump();
  } catch (const ordered_json::exception& e) {
    // Text that is not UTF-8 (an app version, a migration name).
    return Errorf("encoding the header: {}", e.what());
  }
}

// The header is embedded as an object and indented with the rest, so its bytes in the result
// differ from rawHeader. The canonical hashes ignore that layout, and the numbers encodeHeader
// writes are integers, whose text survives the second parse.
Result<std::string> encodeMetadata(std::string_view format, std::string_view rawHeader,
                                   const std::vector<File>& files) {
  // The false turns exceptions off; bad input gives a discarded value, which the next line makes
  // an error.
  ordered_json header = ordered_json::parse(rawHeader, nullptr, false);
  if (header.is_discarded()) return Error("encoding metadata.json: the header is not JSON");
  ordered_json m;
  m["format"] = format;
  m["header"] = std::move(header);
  m["files"] = ordered_json::array();
  for (const auto& f : files) {
    ordered_json j;
    j["name"] = f.Name;
    j["size"] = f.Size;
    j["sha256"] = f.SHA256;
    m["files"].push_back(std::move(j));
  }
  try {
    return m.dump(2);
  } catch (const ordered_json::exception& e) {
    return Errorf("encoding metadata.json: {}", e.what());
  }
}

Result<Metadata> decodeMetadata(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) return v.error();
  Metadata md;
  if (auto ok = readObject(*v, "the metadata", "the top"); !ok) return ok.error();
  for (const auto& [name, m] : v->members) {
    std::string k = fold(name);
    Result<void> r;
    if (k == "format") {
      r = readString(m, md.Format, "format");
    } else if (k == "header") {
      // Cut from the original text by the parser's offsets, with no check of its kind;
      // decodeHeader does that when it parses the bytes.
      md.RawHeader = std::string(text.substr(m.begin, m.end - m.begin));
    } else if (k == "files") {
      r = readArray(m, md.Files, "files", [](const Value& item, File& f, const std::string& at) {
        return readFile(item, f, at);
      });
    }
    if (!r) return r.error();
  }
  return md;
}

Result<Header> decodeHeader(std::string_view raw) {
  auto v = ParseJSON(raw);
  if (!v) return v.error();
  Header h;
  if (auto ok = readObject(*v, "the header", "the top"); !ok) return ok.error();
  for (const auto& [name, m] : v->members) {
    std::string k = fold(name);
    Result<void> r;
    if (k == "createdat") {
      r = readString(m, h.CreatedAt, "createdAt");
    } else if (k == "appversion") {
      r = readString(m, h.AppVersion, "appVersion");
    } else if (k == "migration") {
      r = readString(m, h.Migration, "migration");
    } else if (k == "source") {
      r = readString(m, h.Source, "source");
    } else if (k == "maintenancesince") {
      if (m.kind == Kind::Null) {
        h.MaintenanceSince.reset();
      } else {
        // Read into a temporary so that a value of the wrong type does not leave the optional set.
        // An empty string counts as present, unlike null.
        std::string s;
        r = readString(m, s, "maintenanceSince");
        if (r) h.MaintenanceSince = std::move(s);
      }
    } else if (k == "files") {
      r = readArray(m, h.Files, "files",
                    [](const Value& item, std::string& s, const std::string& at) {
                      return readString(item, s, at);
                    });
    } else if (k == "recipients") {
      r = readArray(m, h.Recipients, "recipients",
                    [](const Value& item, Recipient& rec, const std::string& at) {
                      return readRecipient(item, rec, at);
                    });
    }
    if (!r) return r.error();
  }
  return h;
}

// Adds up time times memory over the list, so many moderate entries can be refused together
// although each would pass alone. A sum equal to the limit is accepted, and an empty list passes.
bool WithinKDFWork(const std::vector<keys::KDF>& kdfs) {
  if (kdfs.size() > kMaxPassphraseRecipients) return false;
  uint64_t work = 0;
  for (const keys::KDF& kdf : kdfs) {
    // Entries above a single limit add nothing to the sum, so a true result does not say that each
    // entry is within those limits.
    if (kdf.T > keys::kMaxKDFTime || kdf.M > keys::kMaxKDFMemory) continue;
    // Widened before multiplying: 65536 times 65536 would be 0 in 32 bits.
    work += uint64_t{kdf.T} * kdf.M;
  }
  return work <= kMaxKDFWork;
}

}  // namespace zarnu::archive::detail
