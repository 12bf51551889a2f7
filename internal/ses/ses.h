// The Amazon SES mail gateway against AWS and its own database: a client bound to one account
// and one SES receiving region; the mail domain's SES identity with the DNS records that prove
// and route it, the wait for its verification and the account's production access; the
// gateway's resources (S3 bucket, SQS failure queue, IAM role, Lambda function with its URL,
// receipt rule) set up by Deploy and torn down by Remove; and ApplySchema, which runs the
// gateway's schema on its libSQL database over the Hrana pipeline.
//
//   auto client = ses::Client::New(ctx, "eu-west-1");
//   auto id = client->Identity(ctx, "acme.test");   // records to publish, verified or not
//   auto free = client->CheckName(ctx, "acme.test");  // before anything is made
//   auto d = client->Deploy(ctx, progress, {.Domain = "acme.test", .Zip = zip, ...});
//
// Every AWS request goes through the aws core under the caller's context, with its standard
// retries; every wait runs on the client's clock. What the gateway is built from (the account,
// the queue's address and ARN, the role's and the function's ARN, the function URL) must be named
// in AWS's answers: one that names none fails ("<step>: Lambda named no FunctionUrl") before it
// is used or returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/secrets/secrets.h"

namespace zarnu::ses {

// The SES receiving regions, in the order messages list them.
const std::vector<std::string>& Regions();

// "zarnu-ses-" and the slug of the (normalised) domain: the name of every AWS resource of the
// domain's gateway and the id of its server entry.
std::string ResourceName(std::string_view domain);

// The pipeline address of a database URL: trailing "/" trimmed, libsql:// and wss:// as
// https://, ws:// as http://, and "/v2/pipeline" appended.
std::string pipelineURL(std::string_view url);

// Runs sql (several statements may follow each other) on the libSQL database at url in one
// pipeline request, with "Authorization: Bearer <token>" when token is not empty. Fails with
// "reaching the database: <cause>", "the database answered <status>: <body>" or "applying the
// schema: <message of the first result of type error>"; an answer that is no JSON fails with the
// decoder's error.
Result<void> ApplySchema(const Context& ctx, std::string_view url, const secrets::Secret& token,
                         std::string_view sql);

// The AWS error code that err carries, or "".
std::string errorCode(const Error& err);

// {"Statement": statements, "Version": "2012-10-17"} as compact JSON, keys sorted.
std::string policy(const nlohmann::json& statements);

// Prints one line of a deploy's or removal's progress.
using Progress = std::function<void(std::string_view)>;

// What Identity found.
struct IdentityRecords {
  std::vector<cloudflare::Record> Records;  // MX first, then a CNAME per DKIM token
  bool Verified = false;                    // verified for sending
};

// The active receipt rule set: its name ("" when none is active) and its rules' names.
struct RuleSet {
  std::string Name;
  std::vector<std::string> Rules;
};

// What Deploy needs besides the client.
struct DeployOptions {
  std::string Domain;   // normalised here again
  std::string Version;  // the release version of gateway-ses, for the progress line
  std::string Zip;      // its gateway-ses.zip, already checked against its SHA256SUMS
  std::string DatabaseURL;
  secrets::Secret DatabaseToken;
  secrets::Secret APIToken;
};

struct Deployment {
  std::string Endpoint;  // the function URL, no trailing "/"
  std::string RuleSet;
};

// One AWS account in one SES receiving region. Made only by New; nothing to close.
class Client {
 public:
  // Refuses a region outside Regions() ("<region> is not an SES receiving region; use one of
  // …"), loads the standard credential chain for the region ("loading AWS credentials: …") and
  // asks STS who the credentials are ("checking the AWS credentials (AWS_PROFILE,
  // AWS_ACCESS_KEY_ID, …): …", also when STS names no account). clock: waits and retry back-off;
  // nullptr is the system clock.
  static Result<Client> New(const Context& ctx, std::string_view region,
                            base::Clock* clock = nullptr);

  std::string Region;
  std::string Account;  // never empty

  // Reads the domain's SES identity, creating it when SES does not know it.
  Result<IdentityRecords> Identity(const Context& ctx, std::string_view domain) const;
  // Reads the identity every interval until it is verified for sending; after timeout fails
  // with "<domain> is <status in lower case>". Reads at least once.
  Result<void> WaitVerified(const Context& ctx, std::string_view domain, Duration every,
                            Duration timeout) const;
  Result<bool> ProductionAccess(const Context& ctx) const;
  // Asks for production access; contact may be empty.
  Result<void> RequestProductionAccess(const Context& ctx, std::string_view website,
                                       std::string_view contact) const;

  // Refuses the gateway of domain when a function of its resource name serves another domain
  // (its MAIL_DOMAIN): two domains with one slug would share every resource, and a deploy would
  // take the other's over (gateways::SharedName). A function that is missing or serves domain
  // passes. Fails also with "reading the function <name>: …".
  Result<void> CheckName(const Context& ctx, std::string_view domain) const;
  // Sets up or brings up to date the gateway of the domain; see ses.cpp for the order. When the
  // function's permission for SES names an earlier rule set (the active set has changed), the
  // permission is made anew for the current set and the gateway's rule left in the earlier set
  // is deleted ("Deleted the receipt rule <name> from <set>").
  Result<Deployment> Deploy(const Context& ctx, const Progress& progress,
                            const DeployOptions& options) const;
  // Tears the gateway of the domain down; the bucket only with purge.
  Result<void> Remove(const Context& ctx, std::string_view domain, bool purge,
                      const Progress& progress) const;
  // The messages waiting in the domain's failure queue.
  Result<int64_t> FailedReceipts(const Context& ctx, std::string_view domain) const;

  // The active receipt rule set.
  Result<RuleSet> activeRuleSet(const Context& ctx) const;
  // "arn:aws:ses:<region>:<account>:receipt-rule-set/<set>:receipt-rule/<rule>".
  std::string ruleArn(std::string_view set, std::string_view rule) const;

 private:
  Client() = default;
  Result<void> bucket(const Context& ctx, const std::string& name, const std::string& rule) const;
  Result<std::string> queue(const Context& ctx, const std::string& name) const;
  Result<std::string> role(const Context& ctx, const std::string& name, const std::string& domain,
                           const std::string& bucket, const std::string& queueArn) const;
  Result<std::string> function(const Context& ctx, const std::string& name,
                               const std::string& roleArn, const nlohmann::json& environment,
                               const std::string& zip) const;
  Result<std::string> functionURL(const Context& ctx, const std::string& name) const;
  Result<nlohmann::json> getFunction(const Context& ctx, const std::string& name) const;
  // What waitFunction waits out: a function's creation, or an update of its code or settings.
  enum class FunctionChange { Created, Updated };
  Result<void> waitFunction(const Context& ctx, const std::string& name,
                            FunctionChange change) const;
  Result<void> addPermission(const Context& ctx, const std::string& name,
                             const nlohmann::json& statement) const;
  Result<std::string> receiptPermission(const Context& ctx, const std::string& name,
                                        const std::string& set) const;
  Result<void> purge(const Context& ctx, const std::string& name, const Progress& progress) const;
  Result<nlohmann::json> readIdentity(const Context& ctx, std::string_view domain) const;

  struct Services;
  base::Clock* clock_ = nullptr;
  std::shared_ptr<const Services> svc_;
};

}  // namespace zarnu::ses
