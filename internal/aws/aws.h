// The AWS core that the SES gateway, the S3 upload of exports and the stack's object store stand
// on: Signature Version 4, the standard credential chain and region rules, service endpoints,
// and one client per service for the Query, JSON and REST (S3) protocols with AWS's standard
// retries. No AWS SDK: requests go through the http package.
//
//   auto cfg = aws::LoadConfig(ctx, {.Region = region});            // or, for a store of our own:
//   aws::Config cfg{.Region = "us-east-1", .Credentials = aws::StaticCredentials(key, secret)};
//   auto sts = aws::Client::New(*cfg, "sts");                       // AWS's own endpoint
//   auto s3 = aws::Client::New(cfg, "s3", "http://127.0.0.1:9000"); // a custom one: path style
//   auto who = sts->Query(ctx, "GetCallerIdentity", "2011-06-15", {});
//   who->Text("Account");
//
// Secrets travel as secrets::Secret: no key or token shows in an error, a log line or a test
// failure. Every request runs under the caller's context; a done context ends it and its
// retries at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/http.h"
#include "internal/secrets/secrets.h"

namespace zarnu::aws {

// One set of credentials.
struct Credentials {
  std::string AccessKeyID;
  secrets::Secret SecretAccessKey;
  secrets::Secret SessionToken;      // empty for long-term keys
  std::optional<TimePoint> Expires;  // none: they do not expire
  // Where they came from, for messages: "environment", "profile work", "credential_process of
  // the profile work", "instance metadata", "static".
  std::string Source;
};

// Gives the credentials to sign the next request with. Retrieve may run a program or ask the
// instance metadata service; a provider that caches fetches expiring credentials again 5
// minutes before they expire. Safe to use from several threads at once.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

// These keys and nothing else: no environment variable, file or service is consulted.
std::shared_ptr<CredentialsProvider> StaticCredentials(std::string access_key_id,
                                                       secrets::Secret secret_access_key,
                                                       secrets::Secret session_token = {});

// What the service clients are made from.
struct Config {
  // The region requests are signed for and endpoints are chosen by; empty when none is set
  // (Client::New then refuses AWS's own endpoints but IAM's; a custom endpoint is signed for
  // us-east-1).
  std::string Region;
  std::shared_ptr<CredentialsProvider> Credentials;
  // Signing times, credential expiry and retry back-off; nullptr is the system clock.
  base::Clock* clock = nullptr;
};

struct LoadOptions {
  std::string Region;   // the caller's region; empty: from the environment or the profile
  std::string Profile;  // a named profile of the shared files; empty: AWS_PROFILE or "default"
  base::Clock* clock = nullptr;
};

// The standard credential chain and region, in this order:
//  1. Credentials from the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
//     AWS_SESSION_TOKEN), unless the caller names a profile.
//  2. The profile (the caller's, else AWS_PROFILE, else "default") of the shared config file
//     (AWS_CONFIG_FILE, else ~/.aws/config; sections "[profile NAME]", "[default]") and the
//     shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials; sections
//     "[NAME]"), the credentials file winning key by key: aws_access_key_id with
//     aws_secret_access_key (and aws_session_token), else credential_process, a command run by
//     /bin/sh whose standard output is AWS's JSON (Version 1, AccessKeyId, SecretAccessKey,
//     SessionToken, Expiration) and whose standard error reaches the operator.
//  3. The instance metadata service, IMDSv2 (a session token, then the role's credentials),
//     at AWS_EC2_METADATA_SERVICE_ENDPOINT or http://169.254.169.254 ([fd00:ec2::254] under
//     AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv6), with time-outs of 1 second and no retries;
//     skipped under AWS_EC2_METADATA_DISABLED=true.
// The region is the caller's, else AWS_REGION, else AWS_DEFAULT_REGION, else the profile's
// "region"; it may stay empty.
// The credentials are fetched here once, so that a missing or broken source fails now; expiring
// ones (credential_process, instance metadata) are fetched again 5 minutes before they expire.
// Fails, naming the remedy, on a profile named but in neither file, on a profile that assumes a
// role or signs in through SSO (role_arn, source_profile, credential_source,
// web_identity_token_file, sso_*), on half a key pair, on a credential_process that fails or
// answers badly, and when no source gives credentials.
Result<Config> LoadConfig(const Context& ctx, const LoadOptions& options);

// Signs request with Signature Version 4 for region and service (the signing name: "s3",
// "ses", "sts", …) at time t, as AWS's canonical rules say: the host (from the URL, its port
// when it is not the scheme's default), every header field of the request except
// Authorization, User-Agent, Expect, Transfer-Encoding, Connection and the like, the path
// (escaped once more for every service but S3, whose keys are signed as sent), the query
// sorted and escaped anew, and payload_sha256, the lower-case hex SHA-256 of the body. Sets
// X-Amz-Date, X-Amz-Security-Token (with a session token), X-Amz-Content-Sha256 (for S3,
// always: the real payload hash) and Authorization, replacing earlier values. Fails only on a
// URL it cannot read.
Result<void> Sign(http::Request& request, const Credentials& credentials, std::string_view region,
                  std::string_view service, TimePoint t, std::string_view payload_sha256);

// Where a service is reached and how requests to it are signed.
struct ServiceEndpoint {
  std::string URL;          // scheme, host and port, no trailing "/"
  std::string SigningName;  // "ses" for both SES APIs
  std::string SigningRegion;
  // Given by the caller or the environment rather than AWS's own: S3 then puts every bucket in
  // the path.
  bool Custom = false;
};

// The endpoint of service ("s3", "sts", "ses" (the classic SES API), "sesv2", "iam", "lambda",
// "sqs") in region: explicit_url when it is not empty, else AWS_ENDPOINT_URL_<ID> (S3, STS,
// SES, SESV2, IAM, LAMBDA, SQS), else AWS_ENDPOINT_URL, else AWS's own
// (https://<service>.<region>.amazonaws.com; both SES APIs at email.<region>; IAM's one global
// endpoint, signed for us-east-1). Fails on an unknown service, an address that is not an
// http or https URL, and AWS's own endpoint without a region.
Result<ServiceEndpoint> Endpoint(std::string_view service, std::string_view region,
                                 std::string_view explicit_url);

// The detail of an error for a request that AWS answered with a failure:
// err.Find<aws::APIError>(). It stays reachable behind any wrapping.
struct APIError {
  int Status = 0;
  std::string Code;  // "NoSuchBucket", "NotFoundException", …; "NotFound" for a bare 404
  std::string Message;
  std::string RequestID;
};

// The code of the APIError that err carries, or "".
std::string ErrorCode(const Error& err);

using Params = std::vector<std::pair<std::string, std::string>>;

// An XML answer of the Query protocol: the "<Action>Result" element of the document.
class XML {
 public:
  XML() = default;
  XML(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node node)
      : doc_(std::move(doc)), node_(node) {}
  // The element; empty (but usable) when the answer holds none.
  pugi::xml_node Node() const { return node_; }
  // The text of the first element along a path of child names ("Account",
  // "ResponseMetadata/RequestId"); "" when there is none.
  std::string Text(std::string_view path) const;

 private:
  std::shared_ptr<pugi::xml_document> doc_;  // keeps node_ alive
  pugi::xml_node node_;
};

// A call of the JSON protocols.
struct JSONCall {
  // The operation's name, for errors ("GetEmailIdentity"); with a Target, its part after ".".
  std::string Operation;
  // REST-JSON: the method, the path below the endpoint (segments escaped by the caller with
  // http::Escape) and the query.
  std::string Method = "GET";
  std::string Path = "/";
  Params Query;
  // Sent as compact JSON with Content-Type application/json; null for no body.
  nlohmann::json Body;
  // JSON 1.0 ("AmazonSQS.CreateQueue"): POST to "/" with X-Amz-Target and Content-Type
  // application/x-amz-json-1.0; Method, Path and Query are then not used.
  std::string Target;
};

// A request body that is read as it is sent: Open gives a fresh reader from the start each
// time (a retry reads it again), Length is its exact size, SHA256 its lower-case hex SHA-256,
// known beforehand so that a file is read once per attempt.
struct BodySource {
  std::function<Result<http::BodyReader>()> Open;
  uint64_t Length = 0;
  std::string SHA256;
};

// The file at path as a BodySource, with the SHA-256 the caller already knows. Fails when the
// file cannot be examined; a failure to open it is Open's.
Result<BodySource> FileBody(const std::filesystem::path& path, std::string sha256_hex);

// A call of S3's REST protocol.
struct RESTCall {
  std::string Operation;  // for errors: "PutObject"
  std::string Method = "GET";
  // The bucket, or empty for the service itself. On AWS's own endpoint a bucket that is a valid
  // host label goes in the host (bucket.s3.region.amazonaws.com); else, and on a custom
  // endpoint, in the path.
  std::string Bucket;
  std::string Key;  // the object key as it is; escaped here
  Params Query;     // "uploads" with an empty value goes out as "uploads="
  // Sent and signed as they are (Content-Type, Content-MD5, x-amz-meta-*, …).
  http::Headers Headers;
  std::string Body;
  // When set, the body comes from here instead of Body.
  std::optional<BodySource> Stream;
  // How long each attempt may wait with nothing moving, when that differs from the client's
  // 60 s: a call whose answer takes the service long to prepare.
  std::optional<std::chrono::nanoseconds> StallTimeout;
};

struct RESTResponse {
  int Status = 0;
  http::Headers Headers;
  std::string Body;
};

// A client for one service, made from a Config. Copies share one connection pool; safe to use
// from several threads at once.
//
// Every call signs each attempt anew and retries as AWS's standard mode does: at most 3
// attempts, again after a transport failure (not after a done context), a 5xx, a 429, or a
// throttling or transient code (Throttling, ThrottlingException, SlowDown, RequestTimeout,
// InternalError, …), waiting a random time below 1 s, 2 s, … (at most 20 s) on the config's
// clock between them. Any other answer, a 400 among them, is final.
//
// A failure AWS answered carries an APIError; its text is "<Operation>: HTTP <status>
// <code>: <message> (request <id>)" with what the answer held (Query and S3: <Error><Code>
// and <Message>; JSON: X-Amzn-ErrorType up to ":", else __type after "#", and "message" or
// "Message"). A transport failure is "<Operation>: <the http error>". Neither shows a key.
class Client {
 public:
  // A client of service (see Endpoint) for config, at explicit_url when it is not empty.
  // Fails when Endpoint does, and without credentials in the config.
  static Result<Client> New(const Config& config, std::string_view service,
                            std::string_view explicit_url = "");

  // One action of the Query protocol (STS, IAM, SQS's old API, classic SES): a form POST of
  // Action, Version and params in their order. Returns the "<action>Result" element.
  Result<XML> Query(const Context& ctx, std::string_view action, std::string_view version,
                    const Params& params) const;

  // One call of the REST-JSON or JSON 1.0 protocol: the answer's JSON, null for an empty body.
  Result<nlohmann::json> JSON(const Context& ctx, const JSONCall& call) const;

  // One call of S3's REST protocol: a 2xx answer with its headers and body. The payload is
  // signed by its real SHA-256. A 200 whose body is an <Error> document (as S3 may answer a
  // CompleteMultipartUpload) is a failure too.
  Result<RESTResponse> REST(const Context& ctx, const RESTCall& call) const;

  const ServiceEndpoint& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }

 private:
  Client() = default;
  Result<http::Response> send(
      const Context& ctx, std::string_view operation,
      const std::function<Result<http::Request>()>& build, std::string_view payload_sha256,
      const std::function<std::optional<Error>(const http::Response&)>& failure) const;

  std::shared_ptr<const http::Client> http_;
  std::shared_ptr<CredentialsProvider> credentials_;
  base::Clock* clock_ = nullptr;
  std::string service_;
  std::string region_;
  ServiceEndpoint endpoint_;
};

}  // namespace zarnu::aws
