// What the files of the components package share and no other package sees: the component
// that each file defines (the registry in components.cpp lists them in its order) and the small
// helpers of the component files.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/components.h"
#include "internal/envfile/envfile.h"
#include "internal/secrets/secrets.h"

namespace zarnu::components {

// The database server that holds the app's two databases (sqld.cpp).
const Component& sqld();
// The public domain with HTTPS through the Caddy container (caddy.cpp).
const Component& caddy();
// The updater daemon, as a systemd unit or a container (updater.cpp).
const Component& updater();
// The install's own S3-compatible object store, zarnu-objstore (objstore.cpp).
const Component& objstore();
// The Valkey cache that the workflow workers queue their jobs in (redis.cpp).
const Component& redis();
// The app's workflow workers in containers of their own (worker.cpp).
const Component& worker();

// Creates bucket on the stack's object store with these keys and nothing else: the host
// address of zarnu-objstore's published port 9000/tcp on install's Stack (the only part of the
// install used), plain HTTP, us-east-1, the bucket in the path. A bucket that exists already
// ("BucketAlreadyOwnedByYou", "BucketAlreadyExists") counts as made. The port look-up's error
// is returned unchanged; another failure is "creating the bucket <bucket> on objstore: <cause>".
Result<void> createBucket(const Context& ctx, const Install& install, std::string_view access_key,
                          const secrets::Secret& secret_key, std::string_view bucket);

// The Cloudflare mail gateway, one per mail domain (gateways.cpp).
const Component& cloudflareGateway();
// The install's one Resend gateway, a container of the stack (gateway_resend.cpp).
const Component& resendGateway();
// The clock of the Resend gateway's waits (verification, health); tests put a fake one in.
Clock& resendClock();
void setResendClock(Clock* clock);
// The Amazon SES mail gateway, one per mail domain (gateway_ses.cpp).
const Component& sesGateway();

// Refuses a gateway for domain whose slug equals that of another domain recorded for the same
// kind: both would share every resource named from the slug (and removing one would take the
// other's). resourceName gives the name a recorded domain's resources carry. "<domain> and
// <recorded> would share the name <resource>; remove the gateway of <recorded> first".
Result<void> refuseSharedSlug(std::string_view domain, const std::vector<std::string>& recorded,
                              std::string (*resourceName)(std::string_view));

// ---- component work (Install::Schedule, work.cpp)

// When the Runner runs a kind of component work: before the stack is brought in line, or after.
enum class Phase { Before, After };

// The hook of a kind of component work on install and its phase.
struct scheduled {
  Phase When;
  Hook Run;
};
// The kind's hook: when it runs, it asks the kind whether the state still calls for the work
// and does nothing when not; its error carries workFailed. None for a name that is no kind.
std::optional<scheduled> scheduledWork(Install& install, std::string_view name);
// Whether name is a kind of component work.
bool knownWork(std::string_view name);
// The detail of an error of recorded work, which apply repeats.
struct workFailed {};

// The work itself, by kind: none when the state no longer calls for it. Each reads what it needs
// from install when it runs.
std::optional<Hook> updaterUnitWork(Install& install);
std::optional<Hook> updaterUnitRemovalWork(Install& install);
std::optional<Hook> objstoreBucketWork(Install& install);
std::optional<Hook> resendBucketWork(Install& install);
std::optional<Hook> resendHealthWork(Install& install);
std::optional<Hook> resendNamespaceWork(Install& install);

// ---- the check of a change's records (check.cpp)

// Refuses records of a change that the resulting stack could not take, before any is written:
// CheckState; the pending forced keys and work as they read (their errors unchanged); then every
// setting of .env and of each env file the change loaded, as the change leaves them, and of every
// other env file a service of the changed install reads (as it is on disk; the catalog of the
// install's Stack, skipped without one): a key that is not plain text, a value with a NUL byte, a
// carriage return (a Windows line end named with the command that removes them) or bytes that are
// not UTF-8, a KEY=VALUE longer than kMaxVariableBytes, and in .env a key that ReservedKey names.
// "<path> line <n>: <what>; <the fix>", naming the key and never the value; errors of reading a
// file or of the catalog are returned unchanged.
Result<void> checkRecords(const Context& ctx, const Install& in);

// Sets the keys in order; the first failure ends it.
Result<void> setAll(envfile::File& env,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace zarnu::components
