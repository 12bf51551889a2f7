// The kinds of component work that the Runner records until a change has finished
// (Install::Schedule), and what each is called for the operator.
#include <algorithm>
#include <cstdlib>

#include "internal/components/install.h"
#include "internal/components/parts.h"

namespace zarnu::components {

namespace {

struct workKind {
  std::string_view Name;
  Phase When;
  std::string_view Text;
  std::optional<Hook> (*Make)(Install&);
};

const workKind kKinds[] = {
    {"updater-unit", Phase::Before, "install and start zarnu-updater.service", updaterUnitWork},
    {"updater-unit-removal", Phase::After, "stop and remove zarnu-updater.service",
     updaterUnitRemovalWork},
    {"objstore-bucket", Phase::After, "create the bucket drive on objstore", objstoreBucketWork},
    {"resend-bucket", Phase::Before, "create the bucket gateway-resend on objstore",
     resendBucketWork},
    {"resend-health", Phase::After, "wait for the Resend gateway to answer", resendHealthWork},
    {"resend-namespace", Phase::After, "delete the sqld namespace resend", resendNamespaceWork},
};

const workKind* find(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.Name == name) return &k;
  }
  return nullptr;
}

}  // namespace

bool knownWork(std::string_view name) { return find(name) != nullptr; }

std::optional<scheduled> scheduledWork(Install& install, std::string_view name) {
  const workKind* kind = find(name);
  if (kind == nullptr) return std::nullopt;
  // Asked when it runs: an earlier change's work meets the state of a later one.
  Hook run = [&install, kind](const Context& ctx) -> Result<void> {
    auto hook = kind->Make(install);
    if (!hook) return Ok();
    auto r = (*hook)(ctx);
    if (!r) return r.error().With(workFailed{});
    return Ok();
  };
  return scheduled{kind->When, std::move(run)};
}

void Install::Schedule(std::string_view name) {
  auto s = scheduledWork(*this, name);
  // The components name only kinds of this file.
  if (!s) std::abort();
  (s->When == Phase::Before ? Before : After).push_back(std::move(s->Run));
  Work w{std::string(name), {}};
  if (std::find(Pending.begin(), Pending.end(), w) == Pending.end()) Pending.push_back(w);
}

std::string Describe(const Work& work) {
  if (const workKind* kind = find(work.Name)) return std::string(kind->Text);
  return work.Name;
}

}  // namespace zarnu::components
