// The answers of a libSQL server's pipeline endpoint: the tree decoder (Execute, batches) and
// the in-place page decoder (QueryPage) give values or errors, never a crash, and agree with
// each other on the answer to one query, values and errors alike (the page decoder may say
// more of where an answer's JSON broke); a decoded value sent again
// decodes to itself.
#include "internal/hrana/hrana.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz/kit.h"
#include "internal/base/text.h"
#include "internal/hrana/wire.h"

using namespace zarnu;
using namespace zarnu::hrana;

namespace {

constexpr std::string_view kSQL = "SELECT * FROM \"messages\"";

// The answer to one query as Client::Query reads it, as a Page.
Result<Page> viaTree(std::string_view body) {
  auto results = detail::decodeResponse(body);
  if (!results) return Errorf("reading the database's answer: {}", results.error());
  if (results->size() != 2) {
    return Errorf("the database answered {} results for {} requests", results->size(), 2);
  }
  const auto& r = results->front();
  if (r.type != "ok" || !r.has_response) {
    return Errorf("{}: {}", detail::short_(kSQL), r.has_error ? r.error : "no answer");
  }
  auto rows = detail::decodeResult(r.result);
  if (!rows) return rows.error();
  return detail::pageOfRows(std::move(*rows));
}

// Whether a string of the JSON text holds a raw control character (a tab or line end too, which
// between values is white space); outside strings the page decoder refuses them itself.
bool controlInString(std::string_view text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (inString && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      inString = !inString;
    } else if (inString && static_cast<unsigned char>(text[i]) < 0x20) {
      return true;
    }
  }
  return false;
}

// Whether text holds an escape that JSON does not allow: an unknown letter after the backslash,
// \u without four hex digits, or a UTF-16 surrogate without its pair.
bool badEscape(std::string_view text) {
  auto hex4 = [&](size_t at, unsigned& v) {
    if (at + 4 > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, v, 16);
    return ec == std::errc() && end == text.data() + at + 4;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (++i == text.size()) return true;
    if (std::string_view("\"\\/bfnrt").find(text[i]) != std::string_view::npos) continue;
    unsigned v = 0, low = 0;
    if (text[i] != 'u' || !hex4(i + 1, v)) return true;
    i += 4;
    if (v >= 0xDC00 && v <= 0xDFFF) return true;
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (text.substr(i + 1, 2) != "\\u" || !hex4(i + 3, low) || low < 0xDC00 || low > 0xDFFF) {
        return true;
      }
      i += 6;
    }
  }
  return false;
}

// Whether an object of the JSON text names one member twice: the tree reader keeps the last,
// the page reader what it meets first (or, for rows, every one).
bool duplicateKey(std::string_view text) {
  struct keys : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::set<std::string>> open;
    bool twice = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      open.emplace_back();
      return true;
    }
    bool key(string_t& k) override {
      if (!open.back().insert(k).second) twice = true;
      return true;
    }
    bool end_object() override {
      open.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } sax;
  (void)nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false);
  return sax.twice;
}

bool sameValue(const ValueRef& a, const ValueRef& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Integer:
      return a.integer == b.integer;
    case Value::Kind::Float:
      return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
    case Value::Kind::Text:
    case Value::Kind::Blob:
      return a.bytes == b.bytes;
  }
  return false;
}

// A value sent as an argument reads back as itself.
void roundTrip(const Value& v) {
  std::string json;
  if (!detail::encodeValue(v, json)) {
    ZARNU_FUZZ_CHECK(v.kind() == Value::Kind::Float && !std::isfinite(v.real()));
    return;
  }
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  ZARNU_FUZZ_CHECK(!parsed.is_discarded());
  auto back = detail::decodeValue(parsed);
  ZARNU_FUZZ_CHECK(back);
  if (v.kind() == Value::Kind::Float) {
    ZARNU_FUZZ_CHECK(back->kind() == Value::Kind::Float && back->real() == v.real());
  } else {
    ZARNU_FUZZ_CHECK(*back == v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::Text(data, size);

  if (auto results = detail::decodeResponse(body)) {
    for (const auto& r : *results) {
      if (!r.has_response) continue;
      if (auto rows = detail::decodeResult(r.result)) {
        for (const auto& row : rows->Rows) {
          ZARNU_FUZZ_CHECK(row.size() == rows->Columns.size());
          for (const auto& v : row) roundTrip(v);
        }
      }
      (void)detail::decodeBatchResult(r.result);
    }
  }

  auto tree = viaTree(body);
  auto page = detail::decodePage(std::string(body), 2, kSQL);
  const std::string notJSON = "reading the database's answer: the answer is not JSON";
  // JSON gives an object that names a member twice no meaning the two readers would share.
  if (duplicateKey(body)) return 0;
  if (!tree && page) {
    // The page decoder checks strings (UTF-8, no raw control characters, escapes) only in the
    // text it hands out, not in names and strings it passes over.
    ZARNU_FUZZ_CHECK(tree.error().message() == notJSON &&
                     (controlInString(body) || !base::ValidUTF8(body) || badEscape(body)));
    return 0;
  }
  ZARNU_FUZZ_CHECK(bool(tree) == bool(page));
  if (!tree) {
    // The page decoder may add where the JSON broke. Reading as it goes, it may also stop at a
    // fault of the answer's shape before it reaches JSON that breaks further on, or at a broken
    // value before it has counted the results or learnt that the first is no answer, which the
    // tree decoder judges first.
    const std::string& want = tree.error().message();
    const bool verdict =
        want.starts_with(detail::short_(kSQL) + ": ") || want.starts_with("the database answered ");
    ZARNU_FUZZ_CHECK(page.error().message().starts_with(want) || want == notJSON || verdict);
    return 0;
  }
  ZARNU_FUZZ_CHECK(tree->Columns() == page->Columns());
  ZARNU_FUZZ_CHECK(tree->size() == page->size());
  for (size_t i = 0; i < tree->size(); ++i) {
    auto a = tree->Row(i), b = page->Row(i);
    ZARNU_FUZZ_CHECK(a.size() == b.size());
    for (size_t j = 0; j < a.size(); ++j) ZARNU_FUZZ_CHECK(sameValue(a[j], b[j]));
  }

  // The base64 of blobs, decoded in place and into a copy alike.
  std::string copy(body);
  auto inPlace = detail::decodeBase64InPlace(copy.data(), copy.size());
  auto decoded = detail::decodeBase64(body);
  ZARNU_FUZZ_CHECK(bool(inPlace) == bool(decoded));
  if (inPlace) ZARNU_FUZZ_CHECK(std::string_view(copy.data(), *inPlace) == *decoded);
  (void)detail::parseInt(body);
  (void)detail::readJSONString(body);
  return 0;
}
