// The AWS account of an SES gateway for tests (TEST_DEPS ses_fixture): a proxy on the HTTP
// fixture in front of moto that plays what moto does not: SES version 2 identities with DKIM
// tokens and a verification that comes when the test says, the account's production access and
// its request, the receipt rule sets of classic SES (moto fails DeleteReceiptRule), a repeated
// function permission refused as AWS does (until RemovePermission takes it away), Lambda's
// Pending, InProgress and Failed states and
// creations refused with InvalidParameterValueException. Every other request goes to moto as it
// came. Point AWS_ENDPOINT_URL at URL(); requests not signed for the service they reach are
// noted in Problems().
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testutil/http_fixture.h"

namespace zarnu::testutil {

class SESFixture {
 public:
  // upstream: moto's URL.
  explicit SESFixture(std::string upstream);
  SESFixture(const SESFixture&) = delete;
  SESFixture& operator=(const SESFixture&) = delete;

  std::string URL() const { return server_.URL(); }

  // --- SES version 2
  // New identities are verified after this many reads (0: at once; -1: never, status PENDING).
  void VerifyAfter(int reads);
  void SetProductionAccess(bool on);
  // The body of every PutAccountDetails, in order.
  std::vector<std::string> AccountDetails() const;
  // Identities created, in order.
  std::vector<std::string> Identities() const;

  // --- classic SES receipt rules
  void AddRuleSet(const std::string& name, const std::vector<std::string>& rules = {});
  void SetActiveRuleSet(const std::string& name);
  std::string ActiveRuleSet() const;
  // The rule's parameters as last written (Rule.* form fields, in order), or none.
  std::optional<std::vector<std::pair<std::string, std::string>>> Rule(
      const std::string& set, const std::string& rule) const;
  std::vector<std::string> Rules(const std::string& set) const;

  // --- Lambda
  // The next n CreateFunction requests fail with InvalidParameterValueException (-1: all).
  void RefuseCreations(int n);
  // The states GetFunction reports after a creation (then "Active"), and the update statuses
  // after an update (then "Successful").
  void SetCreationStates(std::vector<std::string> states);
  void SetUpdateStates(std::vector<std::string> states);
  // The AddPermission bodies of the function's statements that stand, in the order added.
  std::vector<std::string> Statements(const std::string& function) const;

  // The next request whose call (as Calls() writes it) starts with call gets r, once, in place
  // of its own answer: AWS on a bad day.
  void Answer(std::string call, HTTPFixture::Response r);

  // Every request: "<service> <method> <path>[?<query>][ <Action>]" (service from the
  // signature).
  std::vector<std::string> Calls() const;
  // The last request of exactly that call.
  HTTPFixture::Request Last(const std::string& call) const;
  std::vector<std::string> Problems() const;

 private:
  HTTPFixture::Response handle(const HTTPFixture::Request& req);
  HTTPFixture::Response forward(const HTTPFixture::Request& req);
  HTTPFixture::Response sesv2(const HTTPFixture::Request& req, const std::string& call);
  HTTPFixture::Response classic(const HTTPFixture::Request& req,
                                const std::vector<std::pair<std::string, std::string>>& form);
  HTTPFixture::Response lambda(const HTTPFixture::Request& req);

  struct Identity {
    int reads = 0;
  };

  std::string upstream_;
  mutable std::mutex mu_;
  int verifyAfter_ = 0;
  bool production_ = false;
  std::map<std::string, Identity> identities_;
  std::vector<std::string> identityOrder_, details_;
  std::map<std::string,
           std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>>
      ruleSets_;
  std::string active_;
  int refuse_ = 0;
  std::vector<std::string> creationStates_, updateStates_, pendingStates_, pendingUpdates_;
  // By function: the statement ids that stand, each with its AddPermission body.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> statements_;
  std::vector<std::string> calls_, problems_;
  std::vector<std::pair<std::string, HTTPFixture::Request>> requests_;
  std::vector<std::pair<std::string, HTTPFixture::Response>> answers_;
  HTTPFixture server_;
};

}  // namespace zarnu::testutil
