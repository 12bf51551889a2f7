/*
 * Builds the client configuration from the caller's options, the environment, the shared AWS files
 * and the instance metadata service. LoadConfig settles the profile and the region first, then
 * takes the first credential source that applies and returns at once. Fixed keys end up in a
 * staticProvider; a credential_process or the metadata service is wrapped in a cachingProvider,
 * which calls its fetch function again shortly before expiry. Both fetched sources are tried once
 * during loading, so a broken setup fails there and not at the first request. The clock from the
 * options is kept as a plain pointer and must outlive the configuration.
 */
#include "internal/aws/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/aws/aws.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace zarnu::aws {

namespace {

using Json = nlohmann::json;

// Credentials are fetched again this long before they expire.
constexpr auto kRefreshEarly = std::chrono::minutes(5);
// The limit of one instance metadata request: connect and answer alike.
constexpr auto kMetadataTimeout = std::chrono::seconds(1);
// The limit of a credential_process run.
constexpr auto kProcessTimeout = std::chrono::minutes(1);

// An unset variable and an empty one look the same to the callers, so AWS_PROFILE="" counts as no
// profile.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A null clock stands for the system clock, so callers may leave it out.
base::Clock& clockOf(base::Clock* c) { return c != nullptr ? *c : base::SystemClock(); }

// For keys that cannot be fetched again: Retrieve hands out the same credentials each time and
// ignores the context.
class staticProvider : public CredentialsProvider {
 public:
  explicit staticProvider(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> Retrieve(const Context&) override { return c_; }

 private:
  Credentials c_;
};

// Keeps what fetch gave until 5 minutes before it expires.
class cachingProvider : public CredentialsProvider {
 public:
  using Fetch = std::function<Result<Credentials>(const Context&)>;
  // The clock is not owned and may be null.
  cachingProvider(Fetch fetch, base::Clock* clock) : fetch_(std::move(fetch)), clock_(clock) {}

  // The lock is held during the fetch too, so callers that arrive together wait for one fetch and
  // share its result. With an expiry of 12:00 the cached copy serves until just before 11:55, and
  // a call at 11:55 fetches. Credentials without an expiry are kept for good. A failed fetch
  // leaves cached_ as it was, and the next call tries again.
  Result<Credentials> Retrieve(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (cached_ &&
        (!cached_->Expires || clockOf(clock_).Now() + kRefreshEarly < *cached_->Expires)) {
      return *cached_;
    }
    auto c = fetch_(ctx);
    if (!c) return c.error();
    cached_ = *c;
    return c;
  }

 private:
  std::mutex mu_;
  Fetch fetch_;
  base::Clock* clock_;
  std::optional<Credentials> cached_;
};

// One profile's keys, merged from both shared files.
struct Profile {
  std::string name;
  // Set by the section header alone, so a profile without keys still counts as found.
  bool found = false;
  std::map<std::string, std::string> keys;
  // A missing key and an empty one both read as empty text.
  std::string Get(const std::string& k) const {
    auto it = keys.find(k);
    return it == keys.end() ? std::string() : it->second;
  }
};

}  // namespace

namespace detail {

// Collects the keys of the sections listed in names. If a section or key is repeated, the later
// value wins. found is only ever raised, never cleared, so one flag can serve both files in turn.
std::map<std::string, std::string> readSection(const std::string& text,
                                               const std::vector<std::string>& names, bool& found) {
  std::map<std::string, std::string> out;
  bool in = false;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimRight(raw, "\r");
    // Indented lines belong to a nested setting such as "s3 =" and must not pass for keys of the
    // profile. The test has to come before the trimming, which removes the indentation.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A lone "[" fails the second half of the test, so size() - 2 cannot wrap around.
    if (line.front() == '[' && line.back() == ']') {
      std::string section(base::TrimSpace(line.substr(1, line.size() - 2)));
      // "[profile  work]" names the profile "work".
      if (section.starts_with("profile ") || section.starts_with("profile\t")) {
        // "profile" and its blank are 8 characters, with a space or a tab alike. Both come out as
        // "profile work", the form that readProfile asks for.
        section = "profile " + std::string(base::TrimSpace(section.substr(8)));
      }
      in = false;
      // Entering a section that is not listed switches the collecting off again.
      for (const auto& n : names) in = in || section == n;
      found = found || in;
      continue;
    }
    if (!in) continue;
    // Split at the first "=", so a value may contain more of them: "k = ab=c" gives "ab=c". Keys
    // are lowered to match the lookups, while values keep their case.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(line.substr(0, eq)));
    out[key] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace detail

namespace {

using detail::parseProcessOutput;
using detail::readSection;

// HOME wins over the password database, and "/" is the last resort, so the paths built from it are
// absolute unless HOME itself is relative.
std::string homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

struct SharedFiles {
  std::string config, credentials;
};

// Each path has its own override, so one file can be moved while the other stays in the home
// directory.
SharedFiles sharedFiles() {
  SharedFiles f;
  f.config = env("AWS_CONFIG_FILE");
  if (f.config.empty()) f.config = homeDir() + "/.aws/config";
  f.credentials = env("AWS_SHARED_CREDENTIALS_FILE");
  if (f.credentials.empty()) f.credentials = homeDir() + "/.aws/credentials";
  return f;
}

// Merges the profile from both files. A profile in neither file is no error here; found stays
// false and the caller decides.
Result<Profile> readProfile(const SharedFiles& files, const std::string& name) {
  Profile p;
  p.name = name;
  // The config file writes "[profile work]" where the credentials file writes "[work]". The
  // default profile may appear in the config file with or without the prefix.
  for (const auto& [path, sections] :
       {std::pair{files.config, name == "default"
                                    ? std::vector<std::string>{"default", "profile default"}
                                    : std::vector<std::string>{"profile " + name}},
        std::pair{files.credentials, std::vector<std::string>{name}}}) {
    auto text = base::ReadFile(path);
    if (!text) {
      // Either file may be absent. Another read error ends the load, since skipping an unreadable
      // file could quietly pick other credentials.
      if (text.error().Is(base::ErrNotExist)) continue;
      return Errorf("reading {}: {}", path, text.error());
    }
    // The credentials file comes second, so that its keys win.
    for (auto& [k, v] : readSection(*text, sections, p.found)) p.keys[k] = v;
  }
  return p;
}

}  // namespace

namespace detail {

// Turns the JSON of a credential_process into credentials. source names the process at the start
// of each error and is also stored with the result.
Result<Credentials> parseProcessOutput(const std::string& out, const std::string& source) {
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // fails the next test.
  Json j = Json::parse(out, nullptr, false);
  if (!j.is_object()) return Errorf("{} printed no JSON object", source);
  // A missing field and one of another type both read as empty, which leaves the decision to the
  // checks below.
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The version must be the number 1; the string "1" is refused. The order of the tests keeps v
  // from being read when the field is missing.
  if (auto v = j.find("Version"); v == j.end() || !v->is_number_integer() || *v != 1) {
    return Errorf("{} printed no \"Version\": 1", source);
  }
  Credentials c;
  c.AccessKeyID = str("AccessKeyId");
  c.SecretAccessKey = secrets::Secret(str("SecretAccessKey"));
  c.SessionToken = secrets::Secret(str("SessionToken"));
  c.Source = source;
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return Errorf("{} printed no AccessKeyId and SecretAccessKey", source);
  }
  // Without an Expiration, Expires stays unset and cachingProvider does not run the process again.
  // One that cannot be read is an error, because ignoring it would keep expired keys in use.
  if (std::string exp = str("Expiration"); !exp.empty()) {
    auto t = base::ParseRFC3339(exp);
    if (!t) return Errorf("{} printed a bad Expiration: {}", source, t.error());
    c.Expires = *t;
  }
  return c;
}

}  // namespace detail

namespace {

Result<Credentials> runProcess(const Context& ctx, const std::string& command,
                               const std::string& source) {
  auto [cctx, cancel] = ctx.WithTimeout(kProcessTimeout);
  base::Command cmd;
  // Run through the shell, so the command may contain arguments, quotes and variables.
  cmd.argv = {"/bin/sh", "-c", command};
  // What the process writes to stderr goes to the parent's, apart from the output that is parsed.
  cmd.stderr_to = base::StderrTo::Parent;
  auto out = base::Run(cctx, cmd);
  // Called before the result is examined, so the timeout is released on success and on failure.
  cancel();
  // The output may hold a key: only the exit status goes into the error.
  if (!out) return Errorf("{}: {}", source, out.error());
  return parseProcessOutput(*out, source);
}

// An explicit endpoint wins over the mode. Its trailing slash is cut because the request paths
// begin with one.
std::string metadataEndpoint() {
  std::string e = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (!e.empty()) return std::string(base::TrimRight(e, "/"));
  if (base::EqualFold(env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), "IPv6")) {
    return "http://[fd00:ec2::254]";
  }
  return "http://169.254.169.254";
}

// IMDSv2: a session token, the role's name, then its credentials; one try each.
Result<Credentials> fetchMetadata(const Context& ctx, const http::Client& client,
                                  const std::string& base) {
  // Sends one request with one header. A status other than 200 is an error, and the message gives
  // the path and status but not the body.
  auto get = [&](std::string method, std::string path,
                 std::pair<std::string, std::string> header) -> Result<std::string> {
    http::Request req;
    req.method = std::move(method);
    req.url = base + path;
    req.headers.Set(header.first, header.second);
    auto r = client.Do(ctx, std::move(req));
    if (!r) return r.error();
    if (r->status != 200) return Errorf("{} answered HTTP {}", path, r->status);
    return std::move(r->body);
  };
  // The token comes first because both later requests carry it. Each fetch asks for a new one, so
  // its lifetime of 21600 s, 6 hours, need not be tracked here.
  auto token = get("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds", "21600"});
  if (!token) return token.error();
  std::pair<std::string, std::string> auth{"X-aws-ec2-metadata-token", *token};
  auto roles = get("GET", "/latest/meta-data/iam/security-credentials/", auth);
  if (!roles) return roles.error();
  // The answer lists names line by line, and the first is taken.
  std::string role(base::TrimSpace(base::Split(*roles, "\n")[0]));
  if (role.empty()) return Error("the instance has no IAM role");
  // The name comes from an answer, so it is escaped before it becomes part of a path.
  auto body = get("GET", "/latest/meta-data/iam/security-credentials/" + http::Escape(role), auth);
  if (!body) return body.error();
  Json j = Json::parse(*body, nullptr, false);
  if (!j.is_object()) return Errorf("the credentials of the role {} are no JSON object", role);
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing Code is accepted; one other than "Success" stops here, so the error can show the
  // reason given and not just that the keys are absent.
  if (std::string code = str("Code"); !code.empty() && code != "Success") {
    return Errorf("the credentials of the role {} are not available: {}", role, code);
  }
  Credentials c;
  c.AccessKeyID = str("AccessKeyId");
  c.SecretAccessKey = secrets::Secret(str("SecretAccessKey"));
  // This service calls the field "Token", where a credential_process says "SessionToken".
  c.SessionToken = secrets::Secret(str("Token"));
  c.Source = "instance metadata";
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return Errorf("the credentials of the role {} hold no keys", role);
  }
  if (std::string exp = str("Expiration"); !exp.empty()) {
    auto t = base::ParseRFC3339(exp);
    if (!t) return Errorf("the credentials of the role {} have a bad Expiration", role);
    c.Expires = *t;
  }
  return c;
}

// The keys that make a profile assume a role or sign in through SSO, which this tool does not.
std::string unsupportedKey(const Profile& p) {
  // Returns the first key that is set, in this order and ahead of the sso_ keys, so that the error
  // can name it. A key with an empty value does not count.
  for (const char* k :
       {"role_arn", "source_profile", "credential_source", "web_identity_token_file"}) {
    if (!p.Get(k).empty()) return k;
  }
  // The map is sorted, so with several sso_ keys the alphabetically first is named: sso_account_id
  // before sso_start_url.
  for (const auto& [k, v] : p.keys) {
    if (k.starts_with("sso_") && !v.empty()) return k;
  }
  return "";
}

}  // namespace

// Expires is left unset, since fixed keys have no known end.
std::shared_ptr<CredentialsProvider> StaticCredentials(std::string access_key_id,
                                                       secrets::Secret secret_access_key,
                                                       secrets::Secret session_token) {
  Credentials c;
  c.AccessKeyID = std::move(access_key_id);
  c.SecretAccessKey = std::move(secret_access_key);
  c.SessionToken = std::move(session_token);
  c.Source = "static";
  return std::make_shared<staticProvider>(std::move(c));
}

Result<Config> LoadConfig(const Context& ctx, const LoadOptions& options) {
  Config cfg;
  cfg.clock = options.clock;

  const std::string envProfile = env("AWS_PROFILE");
  // The option wins over AWS_PROFILE, and "default" applies when both are empty.
  const std::string name =
      !options.Profile.empty() ? options.Profile : (!envProfile.empty() ? envProfile : "default");
  // A profile that somebody asked for must exist. "default" may be missing, as the keys can still
  // come from the environment or the metadata service.
  const bool named = !options.Profile.empty() || !envProfile.empty();
  const SharedFiles files = sharedFiles();
  auto profile = readProfile(files, name);
  if (!profile) return profile.error();
  if (named && !profile->found) {
    return Errorf("the AWS profile {} is in neither {} nor {}", name, files.config,
                  files.credentials);
  }

  // The order is option, AWS_REGION, AWS_DEFAULT_REGION, profile. This happens before the
  // credentials because each source below returns cfg directly. A region found nowhere stays empty
  // without an error.
  cfg.Region = options.Region;
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (cfg.Region.empty()) cfg.Region = env(var);
  }
  if (cfg.Region.empty()) cfg.Region = profile->Get("region");

  // 1. The environment, unless the caller named a profile.
  if (options.Profile.empty()) {
    // AWS_PROFILE alone does not switch these variables off: with it and a full key pair both set,
    // the keys come from here and the region may still come from the profile.
    std::string id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
    if (!id.empty() || !secret.empty()) {
      // Half a pair is an error and does not fall through, which could end in the keys of another
      // account.
      if (id.empty() || secret.empty()) {
        return Error(
            "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY go together: set both or neither");
      }
      Credentials c;
      c.AccessKeyID = id;
      c.SecretAccessKey = secrets::Secret(secret);
      c.SessionToken = secrets::Secret(env("AWS_SESSION_TOKEN"));
      c.Source = "environment";
      cfg.Credentials = std::make_shared<staticProvider>(std::move(c));
      return cfg;
    }
  }

  // 2. The profile of the shared files.
  if (profile->found) {
    // Checked before the keys: a profile with both role_arn and a key pair is refused, since its
    // plain keys would act as the user and not as the role.
    if (std::string key = unsupportedKey(*profile); !key.empty()) {
      return Errorf(
          "the AWS profile {} uses {}, which zarnu does not follow; give it "
          "aws_access_key_id and aws_secret_access_key, or credential_process, or pick another "
          "profile with AWS_PROFILE",
          name, key);
    }
    // Read from the merged profile, so the ID may stand in one file and the secret in the other.
    std::string id = profile->Get("aws_access_key_id");
    std::string secret = profile->Get("aws_secret_access_key");
    if (!id.empty() || !secret.empty()) {
      if (id.empty() || secret.empty()) {
        return Errorf(
            "the AWS profile {} has only half a key: give it both aws_access_key_id and "
            "aws_secret_access_key",
            name);
      }
      Credentials c;
      c.AccessKeyID = id;
      c.SecretAccessKey = secrets::Secret(secret);
      c.SessionToken = secrets::Secret(profile->Get("aws_session_token"));
      c.Source = "profile " + name;
      cfg.Credentials = std::make_shared<staticProvider>(std::move(c));
      return cfg;
    }
    if (std::string command = profile->Get("credential_process"); !command.empty()) {
      std::string source = "the credential_process of the AWS profile " + name;
      // The function runs again at a later refresh, after this call has returned, so it holds
      // copies of command and source.
      auto p = std::make_shared<cachingProvider>(
          [command, source](const Context& c) { return runProcess(c, command, source); },
          options.clock);
      // Runs the process now to report a failure early. The result stays in the cache, so the
      // first request does not run it again.
      if (auto first = p->Retrieve(ctx); !first) return first.error();
      cfg.Credentials = p;
      return cfg;
    }
  }

  // 3. The instance metadata service.
  const std::string remedy =
      "set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE to a profile of " +
      files.credentials + " or " + files.config;
  // Tested before a client is made, so a machine with the service disabled does not wait for a
  // timeout.
  if (base::EqualFold(env("AWS_EC2_METADATA_DISABLED"), "true")) {
    return Errorf("no AWS credentials found: {}", remedy);
  }
  http::Options hopts;
  hopts.connect_timeout = kMetadataTimeout;
  hopts.stall_timeout = kMetadataTimeout;
  // Off an EC2 instance the address may not answer at all. The limit is per request, and since
  // fetchMetadata stops at its first failure, silence costs about one second.
  hopts.timeout = kMetadataTimeout;
  // A redirect is not followed, so the session token is not carried to another address.
  hopts.max_redirects = 0;
  hopts.max_body = 1 << 20;
  hopts.use_proxy_env = false;  // a link-local service: never through a proxy
  auto client = http::Client::New(hopts);
  if (!client) return client.error();
  // The provider's function outlives this call, so it shares ownership of the client and holds
  // base by copy.
  auto shared = std::make_shared<const http::Client>(std::move(*client));
  const std::string base = metadataEndpoint();
  auto p = std::make_shared<cachingProvider>(
      [shared, base](const Context& c) { return fetchMetadata(c, *shared, base); }, options.clock);
  // The error puts the remedy first, then the metadata failure, which on a machine outside EC2 is
  // merely the last thing tried.
  if (auto first = p->Retrieve(ctx); !first) {
    return Errorf("no AWS credentials found: {} (instance metadata: {})", remedy, first.error());
  }
  cfg.Credentials = p;
  return cfg;
}

}  // namespace zarnu::aws
