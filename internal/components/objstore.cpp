// The objstore component (the stack's S3-compatible object store) and the bucket that the app
// uses in it (createBucket).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/aws/aws.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"
#include "internal/secrets/secrets.h"

namespace zarnu::components {

namespace {

constexpr std::string_view kEnvFile = "objstore.env";
constexpr std::string_view kAccessKey = "RUSTFS_ACCESS_KEY";
constexpr std::string_view kSecretKey = "RUSTFS_SECRET_KEY";
constexpr std::string_view kCORSKey = "RUSTFS_CORS_ALLOWED_ORIGINS";
constexpr std::string_view kServersKey = "ZARNU_S3_SERVERS";
constexpr std::string_view kEntryID = "zarnu-objstore";
constexpr std::string_view kContainer = "zarnu-objstore";
constexpr std::string_view kVolume = "zarnu-objstore";
// The bucket of the app's drives.
constexpr std::string_view kBucket = "drive";

// The install's own S3-compatible object store: the app's drives ("Server storage") and,
// optionally, the Resend gateway's blobs.
struct objstoreComponent final : Component {
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override;
  std::string Name() const override { return "objstore"; }
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override;
  std::vector<std::string> Requires() const override { return {}; }
  ComponentStatus Status(const Context& ctx, const state::State& st) const override;
  Result<void> Validate(const state::State&) const override { return Ok(); }
  std::string Warning(const Install& install, Direction direction,
                      const Options& options) const override;
};

// The caddy record's domain, empty without one.
std::string domainOf(const state::State& st) {
  return st.Components.Caddy ? st.Components.Caddy->Domain : "";
}

Result<void> objstoreComponent::Add(const Context&, Install& install,
                                    const Options& options) const {
  const std::string domain = domainOf(install.State);
  if (options.Direct && domain.empty()) {
    return Errorf(
        "--direct serves files from storage. plus the domain; run zarnu domain set HOST first");
  }
  if (!options.DataDir.empty()) {
    if (!options.DataDir.starts_with("/")) {
      return Errorf("--data-dir {} is not an absolute path", options.DataDir);
    }
    if (auto r = base::MakeDirs(options.DataDir, 0700); !r) return r;
  }
  auto file = install.EnvFile(std::string(kEnvFile));
  if (!file) return file.error();

  // Every edit is made on a copy, so that a failure leaves the Install as it was.
  envfile::File next = **file;
  // The keys are made once and kept by every later Add; both are made anew together.
  if (next.Value(kAccessKey).empty()) {
    if (auto r = setAll(next, {{kAccessKey, secrets::Hex(10).Reveal()},
                               {kSecretKey, secrets::Token().Reveal()}});
        !r) {
      return r;
    }
  }
  const std::string access = next.Value(kAccessKey);
  const secrets::Secret secret(next.Value(kSecretKey));
  nlohmann::json entry = {
      {"id", kEntryID},
      {"name", "Server storage"},
      {"endpoint", "http://objstore:9000"},
      {"accessKeyId", access},
      {"secretAccessKey", secret.Reveal()},
      {"forcePathStyle", true},
      {"transfer", "relay"},
  };
  if (options.Direct) {
    entry["endpoint"] = "https://" + zarnu::caddy::StorageHost(domain);
    entry["transfer"] = "direct";
    if (auto r = next.Set(kCORSKey, AppOrigin(install)); !r) return r;
  } else {
    next.Unset(kCORSKey);
  }
  // SetServerEntry changes nothing when it fails.
  if (auto r = SetServerEntry(install, kServersKey, kEntryID, entry); !r) return r;

  **file = std::move(next);
  install.State.Components.Objstore = state::Objstore{options.DataDir, options.Direct};
  // The bucket is made (or found) after every change, with the keys as they stand then.
  install.Schedule("objstore-bucket");
  return Ok();
}

Result<void> objstoreComponent::Remove(const Context&, Install& install,
                                       const Options& options) const {
  const auto& resend = install.State.Components.GatewayResend;
  if (resend && resend->Blobs == "objstore") {
    return Errorf(
        "the Resend gateway keeps its blobs on objstore; run zarnu remove gateway-resend first");
  }
  // SetServerEntry goes first: it changes nothing when it fails.
  if (auto r = SetServerEntry(install, kServersKey, kEntryID, std::nullopt); !r) return r;
  const auto removed = install.State.Components.Objstore;
  install.State.Components.Objstore.reset();
  install.RemoveEnvFile(std::string(kEnvFile));
  if (options.Purge) {
    if (removed && !removed->DataDir.empty()) {
      install.Notice(
          "The data in {} is kept; delete the folder yourself once you no longer need it",
          removed->DataDir);
    } else {
      install.Purge.emplace_back(kVolume);
    }
  }
  return Ok();
}

ComponentStatus objstoreComponent::Status(const Context&, const state::State& st) const {
  const auto& store = st.Components.Objstore;
  if (!store) return {};
  std::vector<std::string> parts;
  if (!store->Direct) {
    parts.emplace_back("relay transfers");
  } else if (std::string domain = domainOf(st); domain.empty()) {
    // Only a hand-edited state file gets here: the components keep direct to a domain.
    parts.emplace_back("direct transfers (no domain)");
  } else {
    parts.push_back("direct transfers through " + zarnu::caddy::StorageHost(domain));
  }
  if (!store->DataDir.empty()) parts.push_back("data in " + store->DataDir);
  return {base::Join(parts, ", "), true};
}

// Where a store with this data folder keeps its data, as the warning names it.
std::string dataPlace(const std::string& dataDir) {
  if (dataDir.empty()) return fmt::format("the volume {}", kVolume);
  return dataDir;
}

// Two data folders are one when they differ only in how they are written ("/srv/x/" and
// "/srv/x").
bool sameFolder(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a == b;
  auto normal = [](const std::string& p) {
    std::string n = std::filesystem::path(p).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  return normal(a) == normal(b);
}

std::string objstoreComponent::Warning(const Install& install, Direction direction,
                                       const Options& options) const {
  const auto& store = install.State.Components.Objstore;
  if (!store) return "";
  if (direction == Direction::Remove) {
    return "Drives connected through Server storage are quarantined when the app restarts.";
  }
  // Adding it again with other flags: the data is never moved, so the store would serve
  // another place and the data in the old one would seem gone.
  std::string warning;
  if (!sameFolder(store->DataDir, options.DataDir)) {
    const std::string from = dataPlace(store->DataDir);
    warning = fmt::format(
        "objstore keeps its data in {}; this change serves {}, and the data in {} stays where it "
        "is",
        from, dataPlace(options.DataDir), from);
  }
  if (store->Direct && !options.Direct) {
    warning = warning.empty() ? "objstore's direct transfers turn off; files travel through the "
                                "app again"
                              : warning + "; direct transfers turn off";
  }
  return warning.empty() ? "" : warning + ".";
}

}  // namespace

const Component& objstore() {
  static const objstoreComponent component;
  return component;
}

std::optional<Hook> objstoreBucketWork(Install& install) {
  if (!install.State.Components.Objstore) return std::nullopt;
  return Hook([&install](const Context& c) -> Result<void> {
    auto file = install.EnvFile(std::string(kEnvFile));
    if (!file) return file.error();
    return createBucket(c, install, (*file)->Value(kAccessKey),
                        secrets::Secret((*file)->Value(kSecretKey)), kBucket);
  });
}

Result<void> createBucket(const Context& ctx, const Install& install, std::string_view access_key,
                          const secrets::Secret& secret_key, std::string_view bucket) {
  if (!install.Stack) return Errorf("creating the bucket {} on objstore: no stack", bucket);
  auto address = install.Stack->PublishedPort(ctx, std::string(kContainer), "9000/tcp");
  if (!address) return address.error();
  aws::Config config{
      .Region = "us-east-1",
      .Credentials = aws::StaticCredentials(std::string(access_key), secret_key),
  };
  auto s3 = aws::Client::New(config, "s3", "http://" + *address);
  if (!s3) return Errorf("creating the bucket {} on objstore: {}", bucket, s3.error());
  auto made =
      s3->REST(ctx, {.Operation = "CreateBucket", .Method = "PUT", .Bucket = std::string(bucket)});
  if (made) return Ok();
  const std::string text = made.error().message();
  if (base::Contains(text, "BucketAlreadyOwnedByYou") ||
      base::Contains(text, "BucketAlreadyExists")) {
    return Ok();
  }
  return Errorf("creating the bucket {} on objstore: {}", bucket, made.error());
}

}  // namespace zarnu::components
