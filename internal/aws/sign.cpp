/*
 * Signs HTTP requests with AWS Signature Version 4 and works out which URL, signing name and
 * signing region a service is called with. Sign writes the date, token and payload headers into
 * the request first, then reduces method, path, query and headers to one canonical text, hashes it
 * and signs the hash with a key derived from the secret. The small functions above it each bring
 * one part of the request into that canonical form, and a difference of one byte from what the
 * service computes makes it refuse the signature. Endpoint is separate from this and touches no
 * request; its SigningName and SigningRegion are the kind of values Sign takes as service and
 * region. Nothing is kept between calls.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "internal/aws/aws.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace zarnu::aws {

namespace {

// Returns the 32 raw bytes, not hex, because each result serves as the key of the next call. The
// length is passed on explicitly, as the bytes may include zeros.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Percent-decoding only, as AWS reads the query of a signed request: a "+" stays a "+", and a
// "%" that starts no escape stays as written.
std::string unescape(std::string_view s) {
  return base::PercentDecode(s, base::Plus::Kept, base::BadEscape::Kept).value_or(std::string(s));
}

// Every byte but the unreserved ones and "/" escaped, "%" included: the second escaping of a
// path that every service but S3 signs.
std::string escapePath(std::string_view s) {
  std::string out;
  // One byte at a time, so that "/" can be let through; "/a%20b" becomes "/a%2520b".
  for (char c : s) out += c == '/' ? std::string("/") : http::Escape(std::string_view(&c, 1));
  return out;
}

// The path without "." and ".." segments and without empty ones, keeping the leading and the
// trailing "/".
std::string normalizePath(std::string_view path) {
  // Segments are stacked and ".." takes the last one off; at the root it has nothing to take and
  // is dropped. "/a/./b//../c/" gives "/a/c/".
  if (path.empty()) return "/";
  std::vector<std::string> out;
  for (auto& seg : base::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string joined = path.starts_with('/') ? "/" : "";
  joined += base::Join(out, "/");
  // Not when no segment is left: joined is then already "/" and would become "//".
  if (path.ends_with('/') && !out.empty()) joined += '/';
  return joined;
}

// Each name and value is decoded and escaped again, so that it is signed in one spelling however
// the URL wrote it. A name without "=" gets an empty value, and pairs are sorted by escaped name,
// then value: "b=2&a=1&a" gives "a=&a=1&b=2".
std::string canonicalQuery(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& part : base::Split(query, "&")) {
    auto eq = part.find('=');
    std::string k = eq == std::string::npos ? part : part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    pairs.emplace_back(http::Escape(unescape(k)), http::Escape(unescape(v)));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// "host[:port]" in lower case, the port left out when it is the scheme's default.
std::string hostOf(const base::URL& u) {
  std::string host = base::ToLower(u.host);
  auto colon = host.rfind(':');
  // A "]" after the last colon means that the colon belongs to an IPv6 address, as in "[::1]", and
  // that there is no port to look at.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    if ((u.scheme == "http" && port == "80") || (u.scheme == "https" && port == "443") ||
        port.empty()) {
      host.erase(colon);
    }
  }
  return host;
}

// Blanks around a value dropped and every run of blanks inside turned into one.
std::string trimAll(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(v)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Headers left out of the signature: Authorization carries it, and others, such as the connection
// ones, may be changed on the way, which would break it. The comparison is exact, so the name must
// already be in lower case.
bool unsignedHeader(std::string_view lower) {
  static const char* kSkip[] = {"authorization",
                                "connection",
                                "expect",
                                "keep-alive",
                                "proxy-authenticate",
                                "proxy-authorization",
                                "te",
                                "trailer",
                                "transfer-encoding",
                                "upgrade",
                                "user-agent",
                                "x-amzn-trace-id"};
  for (const char* s : kSkip) {
    if (lower == s) return true;
  }
  return false;
}

// In UTC, as the signature demands, with fractions of a second lost. The formatted text must stay
// below 32 characters, the size of the buffer.
std::string stamp(TimePoint t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

// The request must be final before this call: a later change to its method, URL or a signed header
// makes the signature wrong. payload_sha256 is signed as given and not checked against the body.
// On an error the headers are untouched, since the URL is checked before the first of them is set.
Result<void> Sign(http::Request& request, const Credentials& credentials, std::string_view region,
                  std::string_view service, TimePoint t, std::string_view payload_sha256) {
  auto url = base::ParseURL(request.url);
  if (!url) return Errorf("signing a request: {}", url.error());
  if (url->host.empty()) return Error("signing a request: the URL has no host");
  const bool s3 = service == "s3";
  const std::string date = stamp(t, "%Y%m%d");
  const std::string when = stamp(t, "%Y%m%dT%H%M%SZ");

  auto& h = request.headers;
  h.Del("Authorization");
  h.Set("X-Amz-Date", when);
  // Removed even when there is no new token, so that signing again with long-term keys doesn't
  // send and sign the old one.
  h.Del("X-Amz-Security-Token");
  if (!credentials.SessionToken.empty()) {
    h.Set("X-Amz-Security-Token", credentials.SessionToken.Reveal());
  }
  // Set before the fields are gathered, so that it is signed too.
  if (s3) h.Set("X-Amz-Content-Sha256", std::string(payload_sha256));

  // The fields to sign, by lower-case name; repeated fields joined by ",".
  std::vector<std::pair<std::string, std::string>> fields;
  bool hasHost = false;
  for (const auto& [name, value] : h.All()) {
    std::string lower = base::ToLower(name);
    if (unsignedHeader(lower)) continue;
    if (lower == "host") hasHost = true;
    auto it =
        std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == lower; });
    if (it != fields.end()) {
      it->second += "," + trimAll(value);
    } else {
      fields.emplace_back(lower, trimAll(value));
    }
  }
  // For the signature alone; the request itself gets no Host header here.
  if (!hasHost) fields.emplace_back("host", hostOf(*url));
  std::sort(fields.begin(), fields.end());

  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : fields) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }

  std::string path = url->path.empty() ? "/" : url->path;
  // S3 signs the path as it stands in the URL, because an object key may contain "//" or ".." that
  // mean something.
  if (!s3) path = escapePath(normalizePath(path));

  // canonicalHeaders already ends in a line break, so the one added here makes the empty line that
  // the format requires.
  std::string canonical = request.method + "\n" + path + "\n" + canonicalQuery(url->query) + "\n" +
                          canonicalHeaders + "\n" + signedHeaders + "\n" +
                          std::string(payload_sha256);
  std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string toSign =
      "AWS4-HMAC-SHA256\n" + when + "\n" + scope + "\n" + base::SHA256Hex(canonical);

  // The key is narrowed step by step to the day, the region and the service, in the order of the
  // scope; swapping two steps gives another key.
  std::string key = hmac("AWS4" + credentials.SecretAccessKey.Reveal(), date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string mac = hmac(key, toSign);
  std::string signature = base::Hex(mac);

  h.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.AccessKeyID + "/" + scope +
                             ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
  return Ok();
}

// Takes explicit_url first, then the service's own variable, then AWS_ENDPOINT_URL, then the
// address at AWS. A custom URL that is malformed is an error and never falls through to the next
// choice.
Result<ServiceEndpoint> Endpoint(std::string_view service, std::string_view region,
                                 std::string_view explicit_url) {
  struct Known {
    std::string_view service, id, host, signing;
  };
  static const Known kKnown[] = {
      {"s3", "S3", "s3", "s3"},       {"sts", "STS", "sts", "sts"},
      {"ses", "SES", "email", "ses"}, {"sesv2", "SESV2", "email", "ses"},
      {"iam", "IAM", "iam", "iam"},   {"lambda", "LAMBDA", "lambda", "lambda"},
      {"sqs", "SQS", "sqs", "sqs"},
  };
  const Known* k = nullptr;
  for (const auto& c : kKnown) {
    if (c.service == service) k = &c;
  }
  if (k == nullptr) return Errorf("{} is not an AWS service this tool knows", service);

  ServiceEndpoint out;
  out.SigningName = std::string(k->signing);
  // IAM is one global service signed for us-east-1, whatever region the caller uses, and with a
  // custom URL too.
  out.SigningRegion = service == "iam" ? "us-east-1" : std::string(region);

  std::string custom(explicit_url);
  std::string from = "the endpoint";
  if (custom.empty()) {
    std::string name = "AWS_ENDPOINT_URL_" + std::string(k->id);
    for (const std::string& var : {name, std::string("AWS_ENDPOINT_URL")}) {
      const char* v = std::getenv(var.c_str());
      // A variable set to nothing counts as unset, so the next one is still tried.
      if (v != nullptr && *v != '\0') {
        custom = v;
        from = var;
        break;
      }
    }
  }
  if (!custom.empty()) {
    auto u = base::ParseURL(custom);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return Errorf("{} {} is not an http or https URL", from, base::Quote(custom));
    }
    // Rebuilt from scheme, host and path, so a query is dropped, and without the trailing "/", so
    // that a path can be appended.
    out.URL = u->scheme + "://" + u->host + std::string(base::TrimRight(u->path, "/"));
    out.Custom = true;
    if (out.SigningRegion.empty()) out.SigningRegion = "us-east-1";
    return out;
  }
  if (service == "iam") {
    out.URL = "https://iam.amazonaws.com";
    return out;
  }
  // Only checked here because a custom URL and IAM do without a region.
  if (region.empty()) {
    return Errorf("no AWS region is set for {}: set AWS_REGION or the profile's region", service);
  }
  std::string suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  out.URL = "https://" + std::string(k->host) + "." + std::string(region) + "." + suffix;
  return out;
}

}  // namespace zarnu::aws
