/*
 * Answers the AWS calls of an SES gateway from memory where a test needs control, and relays the
 * rest to the upstream server. handle names each request by its signed service, method and path,
 * records it, gives a queued answer if one matches, and otherwise passes it to sesv2, classic,
 * lambda or forward. The Lambda part relays too, but refuses some requests first and rewrites the
 * states in some answers. The test's setters and getters share the state with the server's handler
 * under mu_, which is not recursive, so a method that holds it must not call one that locks it.
 */
#include "internal/testutil/ses_fixture.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/testutil/moto_fixture.h"

namespace zarnu::testutil {

namespace {

using Json = nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;
using Response = HTTPFixture::Response;

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, by which unescape
// tells a real escape from a stray percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form and path text: "+" becomes a space, and "%2F" becomes 2 * 16 + 15 = 47, a slash. A
// percent sign without two hex digits after it stays as it is, so "a%2" comes back unchanged.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before it decodes, so an encoded "&" or "=" stays inside its value. Only the first "="
// divides a pair ("k=a=b" gives "k" and "a=b"), a name without one gets an empty value, and order
// and repeats are kept.
Form parseForm(std::string_view body) {
  Form out;
  for (const auto& part : base::Split(body, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.push_back({unescape(part), ""});
    } else {
      out.push_back({unescape(part.substr(0, eq)), unescape(part.substr(eq + 1))});
    }
  }
  return out;
}

// The first pair with the key wins; a missing key and an empty value both give "".
std::string formValue(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

// The service of the request's signature scope, "" when it is not signed.
std::string signedService(const HTTPFixture::Request& req) {
  auto auth = req.Header("Authorization");
  if (!auth || !auth->starts_with("AWS4-HMAC-SHA256 Credential=")) return "";
  auto scope =
      base::Split(auth->substr(std::string_view("AWS4-HMAC-SHA256 Credential=").size()), "/");
  // The credential reads key/date/region/service/aws4_request, so the service is at index 3; with
  // fewer than five parts the request counts as unsigned.
  return scope.size() >= 5 ? scope[3] : "";
}

// AWS clients of the JSON services can take the error's name from the x-amzn-ErrorType header, so
// code goes there and the body holds the message alone.
Response jsonError(int status, const std::string& code, const std::string& message) {
  Response r = Response::JSON(status, Json{{"message", message}}.dump());
  r.headers.push_back({"x-amzn-ErrorType", code});
  return r;
}

Response queryError(int status, const std::string& code, const std::string& message) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/xml"});
  r.body =
      "<ErrorResponse xmlns=\"http://ses.amazonaws.com/doc/2010-12-01/\"><Error><Type>Sender"
      "</Type><Code>" +
      code + "</Code><Message>" + message +
      "</Message></Error><RequestId>fixture</RequestId></ErrorResponse>";
  return r;
}

// The query protocol names two nested elements after the action: CreateReceiptRule gives
// CreateReceiptRuleResponse around CreateReceiptRuleResult. An empty result is wrapped all the
// same.
Response queryOK(const std::string& action, const std::string& result) {
  Response r;
  r.status = 200;
  r.headers.push_back({"Content-Type", "text/xml"});
  r.body = "<" + action + "Response xmlns=\"http://ses.amazonaws.com/doc/2010-12-01/\"><" + action +
           "Result>" + result + "</" + action + "Result><ResponseMetadata><RequestId>fixture" +
           "</RequestId></ResponseMetadata></" + action + "Response>";
  return r;
}

// The function name of a Lambda path "/2015-03-31/functions/<name>[/…]".
std::string functionOf(std::string_view path) {
  auto parts = base::Split(path, "/");
  // "", "2015-03-31", "functions", name, …
  return parts.size() >= 4 ? unescape(parts[3]) : "";
}

}  // namespace

// The handler keeps a pointer to this object, which therefore must not move. server_ is declared
// last and so destroyed first, while the mutex and the state that the handler uses still exist.
SESFixture::SESFixture(std::string upstream) : upstream_(std::move(upstream)) {
  server_.Handle("", "/", [this](const HTTPFixture::Request& req) { return handle(req); });
}

void SESFixture::VerifyAfter(int reads) {
  std::lock_guard lock(mu_);
  verifyAfter_ = reads;
}

void SESFixture::SetProductionAccess(bool on) {
  std::lock_guard lock(mu_);
  production_ = on;
}

std::vector<std::string> SESFixture::AccountDetails() const {
  std::lock_guard lock(mu_);
  return details_;
}

std::vector<std::string> SESFixture::Identities() const {
  std::lock_guard lock(mu_);
  return identityOrder_;
}

// Adds to a set that is already there instead of replacing it. Rules made here have no parameters,
// so Rule gives an empty list for them, not nullopt.
void SESFixture::AddRuleSet(const std::string& name, const std::vector<std::string>& rules) {
  std::lock_guard lock(mu_);
  auto& set = ruleSets_[name];
  for (const auto& r : rules) set.push_back({r, {}});
}

// Takes a name without checking that the set exists, unlike the SetActiveReceiptRuleSet request;
// an empty name means that no set is active.
void SESFixture::SetActiveRuleSet(const std::string& name) {
  std::lock_guard lock(mu_);
  active_ = name;
}

std::string SESFixture::ActiveRuleSet() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::optional<Form> SESFixture::Rule(const std::string& set, const std::string& rule) const {
  std::lock_guard lock(mu_);
  auto it = ruleSets_.find(set);
  if (it == ruleSets_.end()) return std::nullopt;
  for (const auto& [name, params] : it->second) {
    if (name == rule) return params;
  }
  return std::nullopt;
}

std::vector<std::string> SESFixture::Rules(const std::string& set) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto it = ruleSets_.find(set);
  if (it == ruleSets_.end()) return out;
  for (const auto& [name, params] : it->second) out.push_back(name);
  return out;
}

void SESFixture::RefuseCreations(int n) {
  std::lock_guard lock(mu_);
  refuse_ = n;
}

void SESFixture::SetCreationStates(std::vector<std::string> states) {
  std::lock_guard lock(mu_);
  creationStates_ = std::move(states);
}

void SESFixture::SetUpdateStates(std::vector<std::string> states) {
  std::lock_guard lock(mu_);
  updateStates_ = std::move(states);
}

std::vector<std::string> SESFixture::Statements(const std::string& function) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (auto it = statements_.find(function); it != statements_.end()) {
    for (const auto& [sid, body] : it->second) out.push_back(body);
  }
  return out;
}

void SESFixture::Answer(std::string call, Response r) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(std::move(call), std::move(r));
}

std::vector<std::string> SESFixture::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Searches back from the newest request and compares the whole call text, not a prefix as Answer
// does. Without a match it gives a default Request.
HTTPFixture::Request SESFixture::Last(const std::string& call) const {
  std::lock_guard lock(mu_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->first == call) return it->second;
  }
  return {};
}

std::vector<std::string> SESFixture::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

// The call text built here is what Calls, Last and Answer work with, for example "ses GET
// /v2/email/account" or "ses POST / CreateReceiptRule". An unsigned request has an empty service,
// so its text starts with a space.
Response SESFixture::handle(const HTTPFixture::Request& req) {
  std::string service = signedService(req);
  Form form;
  std::string call = service + " " + req.method + " " + req.path;
  if (!req.query.empty()) call += "?" + req.query;
  bool isForm =
      req.method == "POST" && req.path == "/" &&
      req.Header("Content-Type").value_or("").starts_with("application/x-www-form-urlencoded");
  if (isForm) {
    form = parseForm(req.body);
    call += " " + formValue(form, "Action");
  }
  {
    // The lock ends with this block: sesv2, classic and lambda lock mu_ themselves, and locking it
    // twice in one thread would deadlock.
    std::lock_guard lock(mu_);
    // Recorded before a queued answer is looked for, so the history and the signature checks also
    // cover requests that Answer takes over.
    calls_.push_back(call);
    requests_.push_back({call, req});
    if (service.empty()) problems_.push_back("not signed: " + call);
    if (!req.Header("X-Amz-Date")) problems_.push_back("no X-Amz-Date: " + call);
    // The oldest matching entry is used and removed, so answers with the same prefix come out in
    // the order they were added. A short prefix such as "ses GET" catches the first read of
    // whatever kind.
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (!call.starts_with(it->first)) continue;
      Response r = std::move(it->second);
      answers_.erase(it);
      return r;
    }
  }
  if (service == "ses" && req.path.starts_with("/v2/email")) return sesv2(req, call);
  if (service == "ses" && isForm) return classic(req, form);
  if (service == "lambda") return lambda(req);
  // The SES host name starts with "email" but its signing name is "ses". A client that mixes them
  // up is noted here, and its request still goes upstream.
  if (service == "email") {
    std::lock_guard lock(mu_);
    problems_.push_back("SES signed as \"email\": " + call);
  }
  return forward(req);
}

// Called with mu_ free each time, so a slow upstream does not hold up the getters or other
// requests.
Response SESFixture::forward(const HTTPFixture::Request& req) {
  return Relay(upstream_, req, /*keep_host=*/false);
}

// Nothing here goes upstream, so mu_ can be held for the whole call, which keeps identities_ and
// identityOrder_ in step.
Response SESFixture::sesv2(const HTTPFixture::Request& req, const std::string& call) {
  std::lock_guard lock(mu_);
  const std::string prefix = "/v2/email/identities/";
  // Dots become dashes so that a token can stand as one DNS label: "acme.test" gives
  // "dkim1acme-test".
  auto identityJSON = [&](const std::string& name, bool verified) {
    std::string slug;
    for (char c : name) slug += (c == '.') ? '-' : c;
    return Json{{"IdentityType", "DOMAIN"},
                {"VerifiedForSendingStatus", verified},
                {"VerificationStatus", verified ? "SUCCESS" : "PENDING"},
                {"DkimAttributes",
                 {{"Status", verified ? "SUCCESS" : "PENDING"},
                  {"Tokens", {"dkim1" + slug, "dkim2" + slug, "dkim3" + slug}}}}};
  };
  if (req.method == "GET" && req.path.starts_with(prefix)) {
    std::string name = unescape(req.path.substr(prefix.size()));
    auto it = identities_.find(name);
    if (it == identities_.end()) {
      return jsonError(404, "NotFoundException", "Email identity <" + name + "> does not exist.");
    }
    // Counted before the comparison: with verifyAfter_ at 0 the first read is already verified; at
    // 2, reads one and two say PENDING and the third SUCCESS.
    ++it->second.reads;
    bool verified = verifyAfter_ >= 0 && it->second.reads > verifyAfter_;
    return Response::JSON(200, identityJSON(name, verified).dump());
  }
  if (req.method == "POST" && req.path == "/v2/email/identities") {
    // With exceptions off, a malformed body gives a value that is no object, which leaves the name
    // empty and ends in the 400 below.
    Json body = Json::parse(req.body, nullptr, false);
    std::string name = body.is_object() ? body.value("EmailIdentity", "") : "";
    if (name.empty()) return jsonError(400, "BadRequestException", "EmailIdentity is missing");
    if (body.size() != 1) problems_.push_back("CreateEmailIdentity with settings: " + req.body);
    if (identities_.count(name)) {
      return jsonError(400, "AlreadyExistsException", "Email identity <" + name + "> exists.");
    }
    identities_[name] = {};
    identityOrder_.push_back(name);
    // A creation reports PENDING even when verifyAfter_ is 0; only a later read can show the
    // identity verified.
    return Response::JSON(200, identityJSON(name, false).dump());
  }
  if (req.method == "GET" && req.path == "/v2/email/account") {
    return Response::JSON(
        200, Json{{"ProductionAccessEnabled", production_}, {"SendingEnabled", true}}.dump());
  }
  if (req.method == "POST" && req.path == "/v2/email/account/details") {
    details_.push_back(req.body);
    return Response::JSON(200, "{}");
  }
  problems_.push_back("unknown SES v2 call: " + call);
  return jsonError(404, "NotFoundException", "unknown call");
}

Response SESFixture::classic(const HTTPFixture::Request& req, const Form& form) {
  std::string action = formValue(form, "Action");
  std::lock_guard lock(mu_);
  std::string setName = formValue(form, "RuleSetName");
  auto findRule = [&](auto& set, const std::string& name) {
    return std::find_if(set.begin(), set.end(), [&](const auto& r) { return r.first == name; });
  };
  if (action == "DescribeActiveReceiptRuleSet") {
    // Having no active set is a success with an empty result, not an error.
    if (active_.empty()) return queryOK(action, "");
    std::string rules;
    for (const auto& [name, params] : ruleSets_[active_]) {
      rules += "<member><Name>" + name + "</Name></member>";
    }
    return queryOK(action,
                   "<Metadata><Name>" + active_ + "</Name></Metadata><Rules>" + rules + "</Rules>");
  }
  if (action == "CreateReceiptRuleSet") {
    if (ruleSets_.count(setName)) return queryError(400, "AlreadyExists", "exists: " + setName);
    // The lookup alone makes the entry, with an empty list of rules.
    ruleSets_[setName];
    return queryOK(action, "");
  }
  if (action == "SetActiveReceiptRuleSet") {
    if (!ruleSets_.count(setName)) return queryError(400, "RuleSetDoesNotExist", setName);
    active_ = setName;
    return queryOK(action, "");
  }
  if (action == "CreateReceiptRule" || action == "UpdateReceiptRule") {
    auto set = ruleSets_.find(setName);
    if (set == ruleSets_.end()) return queryError(400, "RuleSetDoesNotExist", setName);
    // Only noted: a new rule is still put at the end of the set.
    if (!formValue(form, "After").empty()) problems_.push_back("a rule placed After another");
    Form params;
    // Only the Rule.* fields are kept, in the order sent, so RuleSetName and Action do not show up
    // in what Rule returns.
    for (const auto& [k, v] : form) {
      if (k.starts_with("Rule.")) params.push_back({k, v});
    }
    std::string name = formValue(form, "Rule.Name");
    auto it = findRule(set->second, name);
    if (action == "CreateReceiptRule") {
      if (it != set->second.end()) return queryError(400, "AlreadyExists", "rule " + name);
      set->second.push_back({name, params});
    } else {
      if (it == set->second.end()) return queryError(400, "RuleDoesNotExist", "rule " + name);
      // An update replaces the whole list, so a field the client leaves out is gone, while the
      // rule keeps its place in the set.
      it->second = params;
    }
    return queryOK(action, "");
  }
  if (action == "DeleteReceiptRule") {
    auto set = ruleSets_.find(setName);
    if (set == ruleSets_.end()) return queryError(400, "RuleSetDoesNotExist", setName);
    auto it = findRule(set->second, formValue(form, "RuleName"));
    // Deleting a rule that is not there succeeds; only an unknown set is an error.
    if (it != set->second.end()) set->second.erase(it);
    return queryOK(action, "");
  }
  (void)req;
  problems_.push_back("unknown SES action: " + action);
  return queryError(400, "InvalidAction", action);
}

// Chooses by method and number of path parts. What the fixture remembers of creations, updates and
// permissions changes only after a 2xx from upstream, so the two stay in step, and mu_ is locked
// in short scopes around each relay.
Response SESFixture::lambda(const HTTPFixture::Request& req) {
  const std::string& path = req.path;
  bool functions = path.starts_with("/2015-03-31/functions");
  std::string name = functions ? functionOf(path) : "";
  size_t depth = base::Split(path, "/").size();  // 4: the function itself, 5: a part of it
  if (req.method == "POST" && path == "/2015-03-31/functions") {
    {
      std::lock_guard lock(mu_);
      if (refuse_ != 0) {
        // A negative count never runs down, so -1 refuses every creation, while 2 refuses two and
        // lets the third through. Refused requests do not reach upstream.
        if (refuse_ > 0) --refuse_;
        return jsonError(400, "InvalidParameterValueException",
                         "The role defined for the function cannot be assumed by Lambda.");
      }
    }
    Json body = Json::parse(req.body, nullptr, false);
    Response r = forward(req);
    if (r.status / 100 == 2) {
      std::lock_guard lock(mu_);
      // Copied, so that each creation plays the same states again. The queue is one for all
      // functions: a creation drops what is left from an earlier one.
      pendingStates_ = creationStates_;
      pendingUpdates_.clear();
    }
    return r;
  }
  if (functions && depth == 4 && req.method == "GET") {
    Response r = forward(req);
    if (r.status != 200) return r;
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object()) return r;
    std::lock_guard lock(mu_);
    auto& config = body["Configuration"];
    config["State"] = "Active";
    config["LastUpdateStatus"] = "Successful";
    // Each read uses up one entry, creation states first. With "Pending", "Pending" after a
    // creation and "InProgress" after an update that follows it, reads one and two report Pending,
    // the third InProgress, and the fourth Active and Successful.
    if (!pendingStates_.empty()) {
      config["State"] = pendingStates_.front();
      pendingStates_.erase(pendingStates_.begin());
    } else if (!pendingUpdates_.empty()) {
      config["LastUpdateStatus"] = pendingUpdates_.front();
      pendingUpdates_.erase(pendingUpdates_.begin());
    }
    r.body = body.dump();
    return r;
  }
  if (functions && depth == 5 && req.method == "PUT" &&
      (path.ends_with("/code") || path.ends_with("/configuration"))) {
    if (path.ends_with("/configuration")) {
      Json body = Json::parse(req.body, nullptr, false);
      // Each of these members found in the body gets its own note; the request is relayed all the
      // same.
      for (const char* key : {"Runtime", "Handler", "Architectures"}) {
        if (body.is_object() && body.contains(key)) {
          std::lock_guard lock(mu_);
          problems_.push_back(std::string("UpdateFunctionConfiguration sent ") + key);
        }
      }
    }
    Response r = forward(req);
    if (r.status / 100 == 2) {
      std::lock_guard lock(mu_);
      // Appended rather than replaced: two updates in a row with one status set leave two reads to
      // be answered with it.
      pendingUpdates_.insert(pendingUpdates_.end(), updateStates_.begin(), updateStates_.end());
    }
    return r;
  }
  if (functions && depth == 5 && req.method == "POST" && path.ends_with("/policy")) {
    Json body = Json::parse(req.body, nullptr, false);
    std::string sid = body.is_object() ? body.value("StatementId", "") : "";
    {
      std::lock_guard lock(mu_);
      // Checked before the relay, so a repeated id never reaches upstream.
      for (const auto& [have, body] : statements_[name]) {
        if (have == sid) {
          return jsonError(409, "ResourceConflictException",
                           "The statement id (" + sid + ") provided already exists.");
        }
      }
    }
    Response r = forward(req);
    if (r.status / 100 == 2) {
      std::lock_guard lock(mu_);
      statements_[name].push_back({sid, req.body});
    }
    return r;
  }
  if (functions && depth == 6 && req.method == "DELETE" && base::Split(path, "/")[4] == "policy") {
    Response r = forward(req);
    if (r.status / 100 == 2) {
      // Decoded, because it is compared with the StatementId taken from the JSON body, which is
      // not percent-encoded.
      std::string sid = unescape(base::Split(path, "/")[5]);
      std::lock_guard lock(mu_);
      std::erase_if(statements_[name], [&](const auto& s) { return s.first == sid; });
    }
    return r;
  }
  if (functions && depth == 4 && req.method == "DELETE") {
    Response r = forward(req);
    if (r.status / 100 == 2) {
      std::lock_guard lock(mu_);
      // The permissions go with the function, so a new one of the same name can use the same
      // statement ids again.
      statements_.erase(name);
    }
    return r;
  }
  return forward(req);
}

}  // namespace zarnu::testutil
