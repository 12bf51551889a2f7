/*
 * Sets up, updates and removes a domain's mail gateway on AWS: a bucket, a failure queue, a role,
 * a function with a public URL, and an SES receipt rule that stores incoming mail and invokes the
 * function. Client::New checks region and credentials and fills in the account and service clients
 * that the other methods use. Deploy works in order of dependency, as later steps need ARNs from
 * earlier ones; Remove starts with the rule. The resource names derive from the domain, and steps
 * accept what already exists or is already gone, so that an interrupted run can be repeated.
 */
#include "internal/ses/ses.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "internal/aws/aws.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/markup.h"
#include "internal/base/text.h"
#include "internal/gateways/gateways.h"
#include "internal/http/http.h"

namespace zarnu::ses {

using Json = nlohmann::json;

// The clients are made together from one configuration and kept behind a shared pointer to const,
// so a copied Client shares them.
struct Client::Services {
  aws::Client s3, sesv1, sesv2, lambda, iam, sqs;
};

namespace {

constexpr std::string_view kSESVersion = "2010-12-01";
constexpr std::string_view kIAMVersion = "2010-05-08";
constexpr std::string_view kSQSVersion = "2012-11-05";
constexpr std::string_view kSTSVersion = "2011-06-15";
constexpr std::string_view kSESPrincipal = "ses.amazonaws.com";
constexpr std::string_view kLambdaPrincipal = "lambda.amazonaws.com";
// Used only when the account has no active rule set. SES has at most one active set at a time, so
// otherwise the rule joins the one in use and mail for other domains keeps flowing.
constexpr std::string_view kDefaultRuleSet = "zarnu";
constexpr auto kCreateRetryFor = std::chrono::seconds(90);
constexpr auto kCreateRetryEvery = std::chrono::seconds(5);
constexpr auto kWaiterFor = std::chrono::seconds(120);
constexpr auto kWaiterEvery = std::chrono::seconds(1);

// Codes of a resource that is already gone.
bool notFound(const Error& err) {
  // The services name a missing thing differently, and SQS has two codes for a missing queue. A
  // missing rule set is not in this list; Deploy tests for that code itself.
  static const char* kCodes[] = {"NoSuchBucket",
                                 "NoSuchEntity",
                                 "RuleDoesNotExist",
                                 "QueueDoesNotExist",
                                 "ResourceNotFoundException",
                                 "AWS.SimpleQueueService.NonExistentQueue"};
  std::string code = errorCode(err);
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

// A statement id that exists already counts as added.
Result<void> ignoreConflict(Result<Json> r) {
  // The existing statement stays as it is, so this suits only statements whose content is the same
  // on each deploy. receiptPermission, whose source can change, handles the conflict itself.
  if (r || errorCode(r.error()) == "ResourceConflictException") return Ok();
  return r.error();
}

std::string escaped(std::string_view s) { return http::Escape(s); }

std::string functionPath(std::string_view name, std::string_view rest = "") {
  // Only the name is escaped. rest is appended as it stands, so a caller must escape the variable
  // parts of it.
  return "/2015-03-31/functions/" + escaped(name) + std::string(rest);
}

// The function URL calls live under a later API date than the one in functionPath, so the two
// cannot share a prefix.
std::string urlConfigPath(std::string_view name) {
  return "/2021-10-31/functions/" + escaped(name) + "/url";
}

// The text of a JSON member, "" when it is missing or no text.
std::string text(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The member key of j when it is an object; an empty object otherwise.
Json object(const Json& j, std::string_view key) {
  // Because a missing step gives an empty object, calls can be nested along a path without a check
  // at each level, as CheckName does for three levels.
  if (!j.is_object()) return Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : Json::object();
}

// Gives the form that a Content-MD5 header takes: base64 of the 16 raw digest bytes, 24
// characters, and not of their hexadecimal text.
std::string md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// The inbound SMTP endpoint of a region and SES's DKIM domain, as AWS publishes them.
std::string inboundSMTP(std::string_view region) {
  return fmt::format("inbound-smtp.{}.amazonaws.com", region);
}
constexpr std::string_view kDKIMDomain = "dkim.amazonses.com";

// The receipt rule of a domain's gateway, as classic SES's parameters.
aws::Params ruleParams(std::string_view set, std::string_view name, std::string_view domain,
                       std::string_view functionArn) {
  // The numbered members are a flattened list, and SES runs the actions in that order: the message
  // is in the bucket before the function hears of it. "Event" invokes the function without waiting
  // for its result. The rule and the bucket have the same name, so name serves for both.
  return {{"RuleSetName", std::string(set)},
          {"Rule.Name", std::string(name)},
          {"Rule.Enabled", "true"},
          {"Rule.TlsPolicy", "Optional"},
          {"Rule.ScanEnabled", "true"},
          {"Rule.Recipients.member.1", std::string(domain)},
          {"Rule.Actions.member.1.S3Action.BucketName", std::string(name)},
          {"Rule.Actions.member.2.LambdaAction.FunctionArn", std::string(functionArn)},
          {"Rule.Actions.member.2.LambdaAction.InvocationType", "Event"}};
}

}  // namespace

// Built once, on first use. New refuses a region outside this list before it calls AWS.
const std::vector<std::string>& Regions() {
  static const std::vector<std::string> regions = {
      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",
      "eu-central-1",   "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-south-1",
      "eu-north-1",     "ap-south-1",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "af-south-1",     "il-central-1",
      "me-south-1",     "sa-east-1"};
  return regions;
}

// Normalizes before making the slug, so that spellings of one domain which normalize alike reach
// the same resources. Two different domains can still end in one name, which is the case CheckName
// looks for.
std::string ResourceName(std::string_view domain) {
  return "zarnu-ses-" + gateways::Slug(gateways::NormalizeDomain(domain));
}

std::string errorCode(const Error& err) { return aws::ErrorCode(err); }

// An exception of the JSON library, as for text that is not valid UTF-8, gives an empty document
// here, so callers get no exception from this function.
std::string policy(const Json& statements) {
  try {
    return base::GoJSON(Json{{"Statement", statements}, {"Version", "2012-10-17"}});
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

Result<Client> Client::New(const Context& ctx, std::string_view region, base::Clock* clock) {
  const auto& regions = Regions();
  if (std::find(regions.begin(), regions.end(), region) == regions.end()) {
    return Errorf("{} is not an SES receiving region; use one of {}", region,
                  base::Join(regions, ", "));
  }
  auto cfg = aws::LoadConfig(ctx, {.Region = std::string(region), .clock = clock});
  if (!cfg) return Errorf("loading AWS credentials: {}", cfg.error());
  auto sts = aws::Client::New(*cfg, "sts");
  if (!sts) return Errorf("loading AWS credentials: {}", sts.error());
  // GetCallerIdentity needs no permission of its own, so a failure here points to the credentials
  // and not to missing rights. Its answer also supplies the account number.
  auto who = sts->Query(ctx, "GetCallerIdentity", kSTSVersion, {});
  if (!who) {
    return Errorf("checking the AWS credentials (AWS_PROFILE, AWS_ACCESS_KEY_ID, …): {}",
                  who.error());
  }
  auto make = [&](std::string_view service) { return aws::Client::New(*cfg, service); };
  auto s3 = make("s3");
  auto sesv1 = make("ses");
  auto sesv2 = make("sesv2");
  auto lambda = make("lambda");
  auto iam = make("iam");
  auto sqs = make("sqs");
  // Each result must be checked before the values are moved out of them below; the pointers let
  // one loop do it without copying.
  for (auto* r : {&s3, &sesv1, &sesv2, &lambda, &iam, &sqs}) {
    if (!*r) return Errorf("loading AWS credentials: {}", r->error());
  }
  // The account goes into every policy and ARN of the gateway: without it they name nobody's.
  if (who->Text("Account").empty()) {
    return Errorf(
        "checking the AWS credentials (AWS_PROFILE, AWS_ACCESS_KEY_ID, …): STS named no "
        "account");
  }
  Client c;
  c.Region = std::string(region);
  c.Account = who->Text("Account");
  // A null clock means the system clock. The waits and deadlines below go through clock_, so a
  // caller that passes its own clock controls them.
  c.clock_ = clock ? clock : &base::SystemClock();
  c.svc_ = std::make_shared<const Services>(Services{std::move(*s3), std::move(*sesv1),
                                                     std::move(*sesv2), std::move(*lambda),
                                                     std::move(*iam), std::move(*sqs)});
  return c;
}

Result<Json> Client::readIdentity(const Context& ctx, std::string_view domain) const {
  return svc_->sesv2.JSON(ctx, {.Operation = "GetEmailIdentity",
                                .Method = "GET",
                                .Path = "/v2/email/identities/" + escaped(domain)});
}

// Creates the identity only when SES does not know it, then reads it again, so that both paths
// take their records from the same kind of answer. Each DKIM token becomes one CNAME: token "abc"
// for acme.test gives abc._domainkey.acme.test pointing to abc.dkim.amazonses.com.
Result<IdentityRecords> Client::Identity(const Context& ctx, std::string_view domain) const {
  auto got = readIdentity(ctx, domain);
  if (!got && errorCode(got.error()) == "NotFoundException") {
    auto created = svc_->sesv2.JSON(ctx, {.Operation = "CreateEmailIdentity",
                                          .Method = "POST",
                                          .Path = "/v2/email/identities",
                                          .Body = {{"EmailIdentity", domain}}});
    if (!created) return Errorf("creating the SES identity {}: {}", domain, created.error());
    got = readIdentity(ctx, domain);
  }
  if (!got) return Errorf("reading the SES identity {}: {}", domain, got.error());
  IdentityRecords out;
  // The MX record depends only on the domain and the region, so it is in the list even when SES
  // returns no DKIM tokens.
  out.Records.push_back({.Type = "MX",
                         .Name = std::string(domain),
                         .Value = inboundSMTP(Region),
                         .Priority = 10,
                         .TTL = 0});
  if (got->is_object()) {
    auto dkim = got->find("DkimAttributes");
    if (dkim != got->end() && dkim->is_object()) {
      auto tokens = dkim->find("Tokens");
      if (tokens != dkim->end() && tokens->is_array()) {
        for (const auto& t : *tokens) {
          if (!t.is_string()) continue;
          std::string token = t.get<std::string>();
          out.Records.push_back({.Type = "CNAME",
                                 .Name = token + "._domainkey." + std::string(domain),
                                 .Value = token + "." + std::string(kDKIMDomain),
                                 .Priority = 0,
                                 .TTL = 0});
        }
      }
    }
    auto v = got->find("VerifiedForSendingStatus");
    out.Verified = v != got->end() && v->is_boolean() && v->get<bool>();
  }
  return out;
}

// Asks before it looks at the clock, so a timeout of zero still makes one check. The deadline is
// not tested against the coming sleep, so the last check can fall after it: with every = 10 s and
// timeout = 25 s, and leaving out the time of the calls, the checks come at 0, 10, 20 and 30 s,
// and the last one gives up.
Result<void> Client::WaitVerified(const Context& ctx, std::string_view domain, Duration every,
                                  Duration timeout) const {
  TimePoint deadline = clock_->Now() + timeout;
  for (;;) {
    auto got = readIdentity(ctx, domain);
    if (!got) return got.error();
    auto v = got->is_object() ? got->find("VerifiedForSendingStatus") : got->end();
    if (got->is_object() && v != got->end() && v->is_boolean() && v->get<bool>()) return Ok();
    if (clock_->Now() >= deadline) {
      // The status goes into the message in lower case: PENDING for acme.test reads "acme.test is
      // pending".
      return Errorf("{} is {}", domain, base::ToLower(text(*got, "VerificationStatus")));
    }
    if (auto slept = clock_->Sleep(ctx, every); !slept) return slept;
  }
}

Result<bool> Client::ProductionAccess(const Context& ctx) const {
  auto got = svc_->sesv2.JSON(
      ctx, {.Operation = "GetAccount", .Method = "GET", .Path = "/v2/email/account"});
  if (!got) return Errorf("reading the SES account: {}", got.error());
  // An answer of another shape, or a flag that is missing or no boolean, counts as no production
  // access.
  if (!got->is_object()) return false;
  auto v = got->find("ProductionAccessEnabled");
  return v != got->end() && v->is_boolean() && v->get<bool>();
}

Result<void> Client::RequestProductionAccess(const Context& ctx, std::string_view website,
                                             std::string_view contact) const {
  Json body = {{"MailType", "TRANSACTIONAL"},
               {"WebsiteURL", website},
               {"ContactLanguage", "EN"},
               {"UseCaseDescription",
                "Person-to-person email for the users of a self-hosted Zarnu Suite mail server: "
                "each user sends from their own address on this domain."},
               {"ProductionAccessEnabled", true}};
  // The API takes a list of addresses, hence the array of one; without a contact the member is
  // left out altogether.
  if (!contact.empty()) body["AdditionalContactEmailAddresses"] = Json::array({contact});
  auto r = svc_->sesv2.JSON(ctx, {.Operation = "PutAccountDetails",
                                  .Method = "POST",
                                  .Path = "/v2/email/account/details",
                                  .Body = std::move(body)});
  if (!r) return r.error();
  return Ok();
}

// Having no active set is no error: the result then has an empty Name and no rules. Deploy takes
// that as the sign to create a set, and Remove finds no rule to delete.
Result<RuleSet> Client::activeRuleSet(const Context& ctx) const {
  auto got = svc_->sesv1.Query(ctx, "DescribeActiveReceiptRuleSet", kSESVersion, {});
  if (!got) return Errorf("reading the active SES rule set: {}", got.error());
  RuleSet out;
  out.Name = got->Text("Metadata/Name");
  if (out.Name.empty()) return out;
  for (auto m : got->Node().child("Rules").children("member")) {
    out.Rules.push_back(m.child("Name").text().as_string());
  }
  return out;
}

// The set may be a pattern: bucket passes "*" so that its policy holds for the rule in whichever
// set it stands, while receiptPermission names one set exactly.
std::string Client::ruleArn(std::string_view set, std::string_view rule) const {
  return fmt::format("arn:aws:ses:{}:{}:receipt-rule-set/{}:receipt-rule/{}", Region, Account, set,
                     rule);
}

Result<Deployment> Client::Deploy(const Context& ctx, const Progress& progress,
                                  const DeployOptions& options) const {
  std::string domain = gateways::NormalizeDomain(options.Domain);
  std::string name = ResourceName(domain);
  auto active = activeRuleSet(ctx);
  if (!active) return active.error();
  // Decided once, before anything is created, because the function's permission and the receipt
  // rule must name the same set.
  std::string set = active->Name.empty() ? std::string(kDefaultRuleSet) : active->Name;

  if (auto b = bucket(ctx, name, name); !b) return b.error();
  progress("S3 bucket " + name);
  // The queue comes before the role because the role's policy names its ARN. The same ARN is the
  // function's failure destination further down.
  auto queueArn = queue(ctx, name + "-failed");
  if (!queueArn) return queueArn.error();
  auto roleArn = role(ctx, name, domain, name, *queueArn);
  if (!roleArn) return roleArn.error();
  progress("IAM role " + name);

  // MAIL_DOMAIN is also what CheckName reads back to learn whose gateway a function is, so
  // renaming it here means changing it there.
  Json environment = {{"MAIL_DOMAIN", domain},
                      {"API_TOKEN", options.APIToken.Reveal()},
                      {"DATABASE_URL", options.DatabaseURL},
                      {"DATABASE_AUTH_TOKEN", options.DatabaseToken.Reveal()},
                      {"MAIL_BUCKET", name}};
  auto functionArn = function(ctx, name, *roleArn, environment, options.Zip);
  if (!functionArn) return functionArn.error();
  progress("Lambda function " + name + " (" + options.Version + ")");

  auto url = functionURL(ctx, name);
  if (!url) return url.error();
  // Must come before the receipt rule, because SES checks when a rule is made that it may invoke
  // the function. The result is the rule set that a replaced permission named, or "" when there is
  // nothing to clear up.
  auto earlier = receiptPermission(ctx, name, set);
  if (!earlier) return Errorf("letting SES invoke {}: {}", name, earlier.error());
  // Two retries make three attempts in all. An event that still fails, or that grows older than
  // 21600 seconds (6 hours), goes to the queue that FailedReceipts counts; the role's
  // sqs:SendMessage right is what lets Lambda put it there.
  auto retries = svc_->lambda.JSON(
      ctx, {.Operation = "PutFunctionEventInvokeConfig",
            .Method = "PUT",
            .Path = "/2019-09-25/functions/" + escaped(name) + "/event-invoke-config",
            .Body = {{"MaximumRetryAttempts", 2},
                     {"MaximumEventAgeInSeconds", 21600},
                     {"DestinationConfig", {{"OnFailure", {{"Destination", *queueArn}}}}}}});
  if (!retries) return Errorf("setting the retries of {}: {}", name, retries.error());
  progress("Function URL " + *url);

  // Creating a set does not make it active, so there are two calls. AlreadyExists is accepted
  // because a run that stopped between them leaves the set behind inactive, and the activation
  // then completes it.
  if (active->Name.empty()) {
    auto created =
        svc_->sesv1.Query(ctx, "CreateReceiptRuleSet", kSESVersion, {{"RuleSetName", set}});
    if (!created && errorCode(created.error()) != "AlreadyExists") {
      return Errorf("creating the rule set {}: {}", set, created.error());
    }
    auto activated =
        svc_->sesv1.Query(ctx, "SetActiveReceiptRuleSet", kSESVersion, {{"RuleSetName", set}});
    if (!activated) return Errorf("activating the rule set {}: {}", set, activated.error());
    progress("Created and activated the rule set " + set);
  }

  // SES has separate calls for a new and an existing rule. The list read at the start decides
  // which one applies.
  bool present = std::find(active->Rules.begin(), active->Rules.end(), name) != active->Rules.end();
  auto rule = svc_->sesv1.Query(ctx, present ? "UpdateReceiptRule" : "CreateReceiptRule",
                                kSESVersion, ruleParams(set, name, domain, *functionArn));
  if (!rule) return Errorf("adding the receipt rule {} to {}: {}", name, set, rule.error());
  progress("Receipt rule " + name + " in " + set);

  // The rule that an earlier deploy put into a set that is no longer active would take the mail
  // again if that set became active once more, invoking a function that no longer lets it.
  if (!earlier->empty() && *earlier != set) {
    auto old = svc_->sesv1.Query(ctx, "DeleteReceiptRule", kSESVersion,
                                 {{"RuleSetName", *earlier}, {"RuleName", name}});
    // A missing rule or rule set is as good as a deleted one, since the aim is only that the rule
    // is gone. The progress line appears only when the call itself succeeded.
    if (!old && !notFound(old.error()) && errorCode(old.error()) != "RuleSetDoesNotExist") {
      return Errorf("deleting the receipt rule {} from {}: {}", name, *earlier, old.error());
    }
    if (old) progress("Deleted the receipt rule " + name + " from " + *earlier);
  }
  return Deployment{*url, set};
}

// Finds a gateway of another domain that has the same resource name, by the domain recorded in the
// existing function's environment. Without a function the name is free, and a function that
// records no domain passes too. Deploy does not make this check itself.
Result<void> Client::CheckName(const Context& ctx, std::string_view given) const {
  std::string domain = gateways::NormalizeDomain(given);
  std::string name = ResourceName(domain);
  auto got = getFunction(ctx, name);
  if (!got) {
    if (errorCode(got.error()) == "ResourceNotFoundException") return Ok();
    return Errorf("reading the function {}: {}", name, got.error());
  }
  Json variables = object(object(object(*got, "Configuration"), "Environment"), "Variables");
  std::string other = gateways::NormalizeDomain(text(variables, "MAIL_DOMAIN"));
  if (!other.empty() && other != domain) return gateways::SharedName(domain, other, name);
  return Ok();
}

Result<void> Client::bucket(const Context& ctx, const std::string& name,
                            const std::string& rule) const {
  aws::RESTCall create{.Operation = "CreateBucket", .Method = "PUT", .Bucket = name};
  // us-east-1 is S3's default location and is not accepted as a LocationConstraint, so the request
  // goes without a body there.
  if (Region != "us-east-1") {
    create.Body =
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>" +
        Region + "</LocationConstraint></CreateBucketConfiguration>";
    create.Headers.Set("Content-Type", "application/xml");
  }
  auto made = svc_->s3.REST(ctx, create);
  // A bucket that this account already owns is a repeated deploy, which goes on to write the
  // policy again. A name taken by another account comes back with a different code and ends here.
  if (!made && errorCode(made.error()) != "BucketAlreadyOwnedByYou") {
    return Errorf("creating the bucket {}: {}", name, made.error());
  }
  // SES acts for all its customers under one service principal. The two conditions narrow the
  // grant to this account and to the rule of this name; without them a rule of another account
  // could write into the bucket.
  Json statement = {{"Sid", "AllowSESPuts"},
                    {"Effect", "Allow"},
                    {"Principal", {{"Service", kSESPrincipal}}},
                    {"Action", "s3:PutObject"},
                    {"Resource", "arn:aws:s3:::" + name + "/*"},
                    {"Condition",
                     {{"StringEquals", {{"AWS:SourceAccount", Account}}},
                      {"ArnLike", {{"AWS:SourceArn", ruleArn("*", rule)}}}}}};
  // S3 replaces the whole bucket policy with this one, so statements added by other means do not
  // outlast a deploy. The empty query value selects the bucket's policy instead of the bucket.
  aws::RESTCall put{.Operation = "PutBucketPolicy",
                    .Method = "PUT",
                    .Bucket = name,
                    .Query = {{"policy", ""}},
                    .Body = policy(Json::array({statement}))};
  put.Headers.Set("Content-Type", "application/json");
  if (auto r = svc_->s3.REST(ctx, put); !r) {
    return Errorf("setting the policy of {}: {}", name, r.error());
  }
  return Ok();
}

// CreateQueue returns the existing queue when name and attributes match, so a repeated deploy
// needs no branch of its own. It answers with a URL only, while the role and the failure
// destination need the ARN, hence the second call.
Result<std::string> Client::queue(const Context& ctx, const std::string& name) const {
  auto created = svc_->sqs.Query(ctx, "CreateQueue", kSQSVersion, {{"QueueName", name}});
  if (!created) return Errorf("creating the queue {}: {}", name, created.error());
  if (created->Text("QueueUrl").empty()) {
    return Errorf("creating the queue {}: SQS named no QueueUrl", name);
  }
  auto attrs =
      svc_->sqs.Query(ctx, "GetQueueAttributes", kSQSVersion,
                      {{"QueueUrl", created->Text("QueueUrl")}, {"AttributeName.1", "QueueArn"}});
  if (!attrs) return Errorf("reading the queue {}: {}", name, attrs.error());
  for (auto a : attrs->Node().children("Attribute")) {
    if (std::string_view(a.child("Name").text().as_string()) == "QueueArn") {
      std::string arn = a.child("Value").text().as_string();
      if (!arn.empty()) return arn;
    }
  }
  return Errorf("reading the queue {}: SQS named no QueueArn", name);
}

// Creates the role or finds the existing one, then writes its inline policy in both cases, so a
// deploy also brings an older role's rights up to date. The trust policy is sent only with the
// creation.
Result<std::string> Client::role(const Context& ctx, const std::string& name,
                                 const std::string& domain, const std::string& bucket,
                                 const std::string& queueArn) const {
  // Trust says who may take on the role, here the Lambda service; what the role may do is in the
  // statements further down.
  Json trust = Json::array({{{"Effect", "Allow"},
                             {"Principal", {{"Service", kLambdaPrincipal}}},
                             {"Action", "sts:AssumeRole"}}});
  std::string arn;
  auto created = svc_->iam.Query(ctx, "CreateRole", kIAMVersion,
                                 {{"RoleName", name}, {"AssumeRolePolicyDocument", policy(trust)}});
  if (created) {
    arn = created->Text("Role/Arn");
  } else if (errorCode(created.error()) == "EntityAlreadyExists") {
    auto got = svc_->iam.Query(ctx, "GetRole", kIAMVersion, {{"RoleName", name}});
    if (!got) return Errorf("reading the role {}: {}", name, got.error());
    arn = got->Text("Role/Arn");
  } else {
    return Errorf("creating the role {}: {}", name, created.error());
  }
  if (arn.empty()) return Errorf("reading the role {}: IAM named no role ARN", name);
  std::string identity = fmt::format("arn:aws:ses:{}:{}:identity/", Region, Account);
  Json statements = Json::array(
      {{{"Effect", "Allow"},
        {"Action", {"s3:GetObject", "s3:PutObject", "s3:DeleteObject"}},
        {"Resource", "arn:aws:s3:::" + bucket + "/*"}},
       {{"Effect", "Allow"}, {"Action", "s3:ListBucket"}, {"Resource", "arn:aws:s3:::" + bucket}},
       {{"Effect", "Allow"},
        {"Action", {"ses:SendEmail", "ses:SendRawEmail"}},
        {"Resource", {identity + domain, identity + "*@" + domain}},
        {"Condition", {{"StringLike", {{"ses:FromAddress", "*@" + domain}}}}}},
       {{"Effect", "Allow"}, {"Action", "sqs:SendMessage"}, {"Resource", queueArn}},
       {{"Effect", "Allow"},
        {"Action", {"logs:CreateLogGroup", "logs:CreateLogStream", "logs:PutLogEvents"}},
        {"Resource", "*"}}});
  // Replaces an earlier policy of the same name. Remove deletes it by the name "gateway", so the
  // two must stay alike.
  auto put = svc_->iam.Query(
      ctx, "PutRolePolicy", kIAMVersion,
      {{"RoleName", name}, {"PolicyName", "gateway"}, {"PolicyDocument", policy(statements)}});
  if (!put) return Errorf("setting the policy of {}: {}", name, put.error());
  return arn;
}

Result<Json> Client::getFunction(const Context& ctx, const std::string& name) const {
  return svc_->lambda.JSON(
      ctx, {.Operation = "GetFunction", .Method = "GET", .Path = functionPath(name)});
}

// Polls GetFunction every second, for at most 2 minutes, until the function is active (after a
// creation) or its last update has finished; a failed state ends the wait.
Result<void> Client::waitFunction(const Context& ctx, const std::string& name,
                                  FunctionChange change) const {
  // Lambda reports a creation in State and an update in LastUpdateStatus, each with its own reason
  // member, so the kind of change picks which pair to watch.
  const bool created = change == FunctionChange::Created;
  const char* field = created ? "State" : "LastUpdateStatus";
  const char* good = created ? "Active" : "Successful";
  TimePoint deadline = clock_->Now() + kWaiterFor;
  for (;;) {
    auto got = getFunction(ctx, name);
    if (!got) return got.error();
    Json config = got->is_object() ? got->value("Configuration", Json::object()) : Json::object();
    std::string state = text(config, field);
    if (state == good) return Ok();
    if (state == "Failed") {
      std::string reason = text(config, created ? "StateReason" : "LastUpdateStatusReason");
      return Errorf("the function {} {}: {}", name,
                    created ? "failed to start" : "failed to update",
                    reason.empty() ? "Failed" : reason);
    }
    // Gives up when the next poll would fall after the deadline instead of sleeping past it. An
    // answer without the watched member also gets here and reads "not ready".
    if (clock_->Now() + kWaiterEvery > deadline) {
      return Errorf("the function {} is still {} after 2 minutes", name,
                    state.empty() ? "not ready" : base::ToLower(state));
    }
    if (auto slept = clock_->Sleep(ctx, kWaiterEvery); !slept) return slept;
  }
}

// Creates the function, or updates the code and then the settings of an existing one, and returns
// its ARN only once Lambda reports the work as finished. The environment is sent whole and
// replaces the old one, so variables set by other means are lost on the next deploy.
Result<std::string> Client::function(const Context& ctx, const std::string& name,
                                     const std::string& roleArn, const Json& environment,
                                     const std::string& zip) const {
  auto got = getFunction(ctx, name);
  std::string code = base::EncodeBase64(zip);
  if (!got && errorCode(got.error()) == "ResourceNotFoundException") {
    TimePoint deadline = clock_->Now() + kCreateRetryFor;
    // Runtime, architecture and handler are given only here, so a change to them reaches new
    // functions and not existing ones. Role, timeout, memory and environment are also sent on an
    // update and must be kept alike in both places.
    Json body = {{"FunctionName", name},
                 {"Runtime", "nodejs24.x"},
                 {"Architectures", {"arm64"}},
                 {"Handler", "index.handler"},
                 {"MemorySize", 1024},
                 {"Timeout", 60},
                 {"Role", roleArn},
                 {"Code", {{"ZipFile", code}}},
                 {"Environment", {{"Variables", environment}}}};
    for (;;) {
      auto made = svc_->lambda.JSON(ctx, {.Operation = "CreateFunction",
                                          .Method = "POST",
                                          .Path = "/2015-03-31/functions",
                                          .Body = body});
      if (made) {
        std::string arn = text(*made, "FunctionArn");
        if (arn.empty())
          return Errorf("creating the function {}: Lambda named no FunctionArn", name);
        // Deploy goes on to set the function's URL, permission and retries, so it is given the ARN
        // only when the function is active.
        if (auto w = waitFunction(ctx, name, FunctionChange::Created); !w) return w.error();
        return arn;
      }
      // A role that IAM has just made is not yet seen by Lambda for a few seconds.
      if (errorCode(made.error()) != "InvalidParameterValueException" || clock_->Now() > deadline) {
        // The same code also covers real mistakes in the request. Those are repeated every 5
        // seconds as well, and come out here only after 90 seconds; an error with another code
        // ends the loop at once.
        return Errorf("creating the function {}: {}", name, made.error());
      }
      if (auto slept = clock_->Sleep(ctx, kCreateRetryEvery); !slept) return slept.error();
    }
  }
  if (!got) return Errorf("reading the function {}: {}", name, got.error());
  Json existing = got->is_object() ? got->value("Configuration", Json::object()) : Json::object();
  const std::string arn = text(existing, "FunctionArn");
  if (arn.empty()) return Errorf("reading the function {}: Lambda named no FunctionArn", name);
  auto updated = svc_->lambda.JSON(ctx, {.Operation = "UpdateFunctionCode",
                                         .Method = "PUT",
                                         .Path = functionPath(name, "/code"),
                                         .Body = {{"ZipFile", code}}});
  if (!updated) return Errorf("updating the code of {}: {}", name, updated.error());
  // Lambda refuses a change while an earlier update is still in progress, so the code must have
  // settled before the settings are sent.
  if (auto w = waitFunction(ctx, name, FunctionChange::Updated); !w) return w.error();
  auto configured =
      svc_->lambda.JSON(ctx, {.Operation = "UpdateFunctionConfiguration",
                              .Method = "PUT",
                              .Path = functionPath(name, "/configuration"),
                              .Body = {{"Role", roleArn},
                                       {"Timeout", 60},
                                       {"MemorySize", 1024},
                                       {"Environment", {{"Variables", environment}}}}});
  if (!configured) return Errorf("updating the settings of {}: {}", name, configured.error());
  // Waits once more because Deploy changes the function further after this returns.
  if (auto w = waitFunction(ctx, name, FunctionChange::Updated); !w) return w.error();
  return arn;
}

Result<void> Client::addPermission(const Context& ctx, const std::string& name,
                                   const Json& statement) const {
  return ignoreConflict(svc_->lambda.JSON(ctx, {.Operation = "AddPermission",
                                                .Method = "POST",
                                                .Path = functionPath(name, "/policy"),
                                                .Body = statement}));
}

// Adds the statement "ses-receipt" that lets SES invoke the function for the rule in set. One of
// that id may exist already (AddPermission's conflict): it is read, and when it names another
// source it is replaced. The result is the rule set that a replaced statement named, when its
// source was the rule of this function in a set of this account and region; else "".
Result<std::string> Client::receiptPermission(const Context& ctx, const std::string& name,
                                              const std::string& set) const {
  constexpr std::string_view kSid = "ses-receipt";
  const std::string source = ruleArn(set, name);
  Json statement = {{"StatementId", kSid},
                    {"Action", "lambda:InvokeFunction"},
                    {"Principal", kSESPrincipal},
                    {"SourceAccount", Account},
                    {"SourceArn", source}};
  // Kept as a lambda because the same statement may be sent twice: now, and again after an old one
  // has been removed.
  auto add = [&] {
    return svc_->lambda.JSON(ctx, {.Operation = "AddPermission",
                                   .Method = "POST",
                                   .Path = functionPath(name, "/policy"),
                                   .Body = statement});
  };
  auto added = add();
  if (added) return std::string();
  if (errorCode(added.error()) != "ResourceConflictException") return added.error();

  auto got = svc_->lambda.JSON(
      ctx, {.Operation = "GetPolicy", .Method = "GET", .Path = functionPath(name, "/policy")});
  if (!got) return got.error();
  // The policy comes as a JSON text inside the answer.
  Json policy = Json::parse(text(*got, "Policy"), nullptr, false);
  // was stays empty when the policy cannot be read: the parser is told not to throw and then gives
  // a value that is no object. The statement is then replaced like one with a foreign source.
  std::string was;
  if (policy.is_object() && policy.contains("Statement") && policy["Statement"].is_array()) {
    for (const auto& st : policy["Statement"]) {
      if (text(st, "Sid") != kSid) continue;
      // Lambda stores the SourceArn given to AddPermission as an ArnLike condition, so that is
      // where the earlier source is found.
      was = text(object(object(st, "Condition"), "ArnLike"), "AWS:SourceArn");
    }
  }
  // The conflict came from a plain repeat of the deploy: the statement already names this rule in
  // this set.
  if (was == source) return std::string();

  // Lambda has no call to change a statement, so it is removed and added anew. One that has
  // vanished since the conflict is no obstacle.
  auto removed = svc_->lambda.JSON(ctx, {.Operation = "RemovePermission",
                                         .Method = "DELETE",
                                         .Path = functionPath(name, "/policy/" + escaped(kSid))});
  if (!removed && !notFound(removed.error())) return removed.error();
  if (auto again = add(); !again) return again.error();

  const std::string head = fmt::format("arn:aws:ses:{}:{}:receipt-rule-set/", Region, Account);
  const std::string tail = ":receipt-rule/" + name;
  // Cuts the set's name out of the old source: for name "gw", a source ending in
  // "receipt-rule-set/old:receipt-rule/gw" gives "old". The size must exceed head and tail
  // together, which keeps the two from overlapping and asks for at least one character between
  // them. A source of another account, region or rule gives "".
  if (was.size() > head.size() + tail.size() && was.starts_with(head) && was.ends_with(tail)) {
    return was.substr(head.size(), was.size() - head.size() - tail.size());
  }
  return std::string();
}

Result<std::string> Client::functionURL(const Context& ctx, const std::string& name) const {
  auto got = svc_->lambda.JSON(
      ctx, {.Operation = "GetFunctionUrlConfig", .Method = "GET", .Path = urlConfigPath(name)});
  // Reading comes first so that a repeated deploy keeps the address it already has. AuthType and
  // InvokeMode are sent only with the creation; an existing configuration stays as it is.
  if (!got && errorCode(got.error()) == "ResourceNotFoundException") {
    got =
        svc_->lambda.JSON(ctx, {.Operation = "CreateFunctionUrlConfig",
                                .Method = "POST",
                                .Path = urlConfigPath(name),
                                .Body = {{"AuthType", "NONE"}, {"InvokeMode", "RESPONSE_STREAM"}}});
    if (!got) return Errorf("creating the function URL of {}: {}", name, got.error());
  } else if (!got) {
    return Errorf("reading the function URL of {}: {}", name, got.error());
  }
  // The function URL is the gateway's address, recorded and handed to the app.
  std::string url = text(*got, "FunctionUrl");
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty())
    return Errorf("reading the function URL of {}: Lambda named no FunctionUrl", name);
  // AuthType NONE alone does not open the URL; the function's policy must also allow the public to
  // call it. The statement ids and contents are fixed, so a conflict on a later deploy can count
  // as success.
  if (auto r = addPermission(ctx, name,
                             {{"StatementId", "function-url-public"},
                              {"Action", "lambda:InvokeFunctionUrl"},
                              {"Principal", "*"},
                              {"FunctionUrlAuthType", "NONE"}});
      !r) {
    return Errorf("opening the function URL of {}: {}", name, r.error());
  }
  // The second statement allows the invocation itself, but only when it comes through the function
  // URL. Without that condition anyone could invoke the function directly through the Lambda API.
  if (auto r = addPermission(ctx, name,
                             {{"StatementId", "function-url-invoke"},
                              {"Action", "lambda:InvokeFunction"},
                              {"Principal", "*"},
                              {"InvokedViaFunctionUrl", true}});
      !r) {
    return Errorf("opening the function URL of {}: {}", name, r.error());
  }
  return url;
}

// Deletes the rule first, so that SES stops handing over mail before the function behind the rule
// goes. Later steps take a missing resource as done, which lets a second run finish a broken one.
// The bucket and the mail in it stay unless purgeBucket is set.
Result<void> Client::Remove(const Context& ctx, std::string_view given, bool purgeBucket,
                            const Progress& progress) const {
  std::string name = ResourceName(given);
  auto active = activeRuleSet(ctx);
  if (!active) return active.error();
  if (std::find(active->Rules.begin(), active->Rules.end(), name) != active->Rules.end()) {
    auto r = svc_->sesv1.Query(ctx, "DeleteReceiptRule", kSESVersion,
                               {{"RuleSetName", active->Name}, {"RuleName", name}});
    if (!r) return Errorf("deleting the receipt rule {}: {}", name, r.error());
    progress("Deleted the receipt rule " + name + " from " + active->Name);
  }
  auto url = svc_->lambda.JSON(
      ctx,
      {.Operation = "DeleteFunctionUrlConfig", .Method = "DELETE", .Path = urlConfigPath(name)});
  if (!url && !notFound(url.error())) {
    return Errorf("deleting the function URL of {}: {}", name, url.error());
  }
  auto fn = svc_->lambda.JSON(
      ctx, {.Operation = "DeleteFunction", .Method = "DELETE", .Path = functionPath(name)});
  if (!fn && !notFound(fn.error())) return Errorf("deleting the function {}: {}", name, fn.error());
  progress("Deleted the function " + name);

  auto queueURL =
      svc_->sqs.Query(ctx, "GetQueueUrl", kSQSVersion, {{"QueueName", name + "-failed"}});
  // DeleteQueue wants the queue's URL, not its name, so the lookup comes first. A queue that is
  // not found just skips the deletion; another lookup error stops the removal before the role is
  // touched.
  if (queueURL) {
    auto d = svc_->sqs.Query(ctx, "DeleteQueue", kSQSVersion,
                             {{"QueueUrl", queueURL->Text("QueueUrl")}});
    if (!d) return Errorf("deleting the queue {}-failed: {}", name, d.error());
  } else if (!notFound(queueURL.error())) {
    return Errorf("reading the queue {}-failed: {}", name, queueURL.error());
  }
  // IAM does not delete a role that still has an inline policy, so the one that role() wrote has
  // to go first.
  auto rp = svc_->iam.Query(ctx, "DeleteRolePolicy", kIAMVersion,
                            {{"RoleName", name}, {"PolicyName", "gateway"}});
  if (!rp && !notFound(rp.error())) {
    return Errorf("deleting the policy of {}: {}", name, rp.error());
  }
  auto rd = svc_->iam.Query(ctx, "DeleteRole", kIAMVersion, {{"RoleName", name}});
  if (!rd && !notFound(rd.error())) return Errorf("deleting the role {}: {}", name, rd.error());
  progress("Deleted the queue and the role");
  if (!purgeBucket) return Ok();
  return purge(ctx, name, progress);
}

// S3 deletes only an empty bucket, so the objects are listed and deleted page by page before it. A
// bucket that is missing when listed ends the work as a success, without a progress line.
Result<void> Client::purge(const Context& ctx, const std::string& name,
                           const Progress& progress) const {
  std::string token;
  for (;;) {
    aws::RESTCall list{.Operation = "ListObjectsV2",
                       .Method = "GET",
                       .Bucket = name,
                       .Query = {{"list-type", "2"}}};
    // The first request has no token; each later one goes on where the last page ended. S3 lists
    // up to 1000 objects a page, so 2500 come as 1000, 1000 and 500, and each page fits the 1000
    // keys that one DeleteObjects call takes.
    if (!token.empty()) list.Query.push_back({"continuation-token", token});
    auto page = svc_->s3.REST(ctx, list);
    if (!page) {
      if (notFound(page.error())) return Ok();
      return Errorf("listing {}: {}", name, page.error());
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(page->Body.data(), page->Body.size())) {
      return Errorf("listing {}: the answer is not XML", name);
    }
    auto result = doc.document_element();
    std::string batch;
    for (auto c : result.children("Contents")) {
      // A key may contain characters such as "&" or "<", which would break the XML or name another
      // object if they were not escaped.
      batch += "<Object><Key>" + base::EscapeXMLText(c.child("Key").text().as_string()) +
               "</Key></Object>";
    }
    // S3 rejects a Delete document that names no object, so an empty page sends none. This is how
    // an empty bucket goes straight on to its own deletion.
    if (!batch.empty()) {
      std::string body =
          "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>" + batch +
          "</Delete>";
      aws::RESTCall del{.Operation = "DeleteObjects",
                        .Method = "POST",
                        .Bucket = name,
                        .Query = {{"delete", ""}},
                        .Body = body};
      del.Headers.Set("Content-Type", "application/xml");
      // S3 wants a checksum with DeleteObjects. It is computed from the very string that is sent,
      // so a change to body has to come before this line.
      del.Headers.Set("Content-MD5", md5Base64(body));
      if (auto r = svc_->s3.REST(ctx, del); !r) return Errorf("emptying {}: {}", name, r.error());
    }
    bool more = std::string_view(result.child("IsTruncated").text().as_string()) == "true";
    token = result.child("NextContinuationToken").text().as_string();
    // A truncated page that carries no token also ends the loop; going on with an empty token
    // would list from the beginning again.
    if (!more || token.empty()) break;
  }
  auto d = svc_->s3.REST(ctx, {.Operation = "DeleteBucket", .Method = "DELETE", .Bucket = name});
  if (!d && !notFound(d.error())) return Errorf("deleting the bucket {}: {}", name, d.error());
  progress("Deleted the bucket " + name);
  return Ok();
}

// Reads how many messages wait in the failure queue that Deploy sets up. SQS gives this figure as
// an approximation, so it can lag behind for a while. Unlike in Remove, a missing queue is an
// error here, which the caller can tell by its code.
Result<int64_t> Client::FailedReceipts(const Context& ctx, std::string_view domain) const {
  auto url = svc_->sqs.Query(ctx, "GetQueueUrl", kSQSVersion,
                             {{"QueueName", ResourceName(domain) + "-failed"}});
  if (!url) return url.error();
  auto attrs = svc_->sqs.Query(
      ctx, "GetQueueAttributes", kSQSVersion,
      {{"QueueUrl", url->Text("QueueUrl")}, {"AttributeName.1", "ApproximateNumberOfMessages"}});
  if (!attrs) return attrs.error();
  for (auto a : attrs->Node().children("Attribute")) {
    if (std::string_view(a.child("Name").text().as_string()) != "ApproximateNumberOfMessages") {
      continue;
    }
    std::string_view v = a.child("Value").text().as_string();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end is compared too: "12x" would read as 12 but is refused. A number too large for 64 bits
    // fails through ec.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
      return Errorf("the queue's ApproximateNumberOfMessages is {}, no number", base::Quote(v));
    }
    return n;
  }
  return Errorf("SQS named no ApproximateNumberOfMessages");
}

}  // namespace zarnu::ses
