// Helpers of the export run's and load's tests: values sealed as the app seals them and app and
// Mastra databases seeded on the real sqld.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/export/run.h"
#include "internal/hrana/hrana.h"
#include "internal/keys/keys.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::export_::testing {

// The AWS environment of one test: these keys, no region, no shared files, no instance
// metadata and no endpoint override unless the test sets one.
class AWSEnv {
 public:
  AWSEnv(std::optional<std::string> key, std::optional<std::string> secret)
      : key_("AWS_ACCESS_KEY_ID", key),
        secret_("AWS_SECRET_ACCESS_KEY", secret),
        token_("AWS_SESSION_TOKEN", nullptr),
        profile_("AWS_PROFILE", nullptr),
        region_("AWS_REGION", nullptr),
        defaultRegion_("AWS_DEFAULT_REGION", nullptr),
        config_("AWS_CONFIG_FILE", (dir_ / "config").string()),
        credentials_("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string()),
        imds_("AWS_EC2_METADATA_DISABLED", "true"),
        endpoint_("AWS_ENDPOINT_URL", nullptr),
        s3Endpoint_("AWS_ENDPOINT_URL_S3", nullptr) {}

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv key_, secret_, token_, profile_, region_, defaultRegion_, config_,
      credentials_, imds_, endpoint_, s3Endpoint_;
};

// A fresh 32-byte key and its base64 text.
struct AppKey {
  std::string bytes, text;
};
AppKey NewAppKey();

// plain sealed under key as "v1:NONCE:TAG:CIPHERTEXT" with a random nonce of nonce_size bytes.
std::string Seal(const std::string& key, const std::string& plain, size_t nonce_size = 12);

// A client of a fresh namespace of server.
hrana::Client NewNamespace(testutil::SqldServer& server);

// Runs statements, failing the test on error.
void RunSQL(const hrana::Client& db, const std::vector<std::string>& statements);

// The app's tables: instance_config with the current row's servers value, workflow_run and
// workflow_tick (empty), schema_migration with two ids, export_record, and a table of mail rows
// with text, blobs, reals and nulls.
void SeedApp(const hrana::Client& db, const hrana::Value& servers);

// A Mastra database with every value kind, an index, a view and a trigger.
void SeedMastra(const hrana::Client& db);

// Every table and its rows in a stable order, as text, for comparing two databases.
std::string Dump(const hrana::Client& db);

// A key-pair recipient.
struct Pair {
  keys::PrivateKey key;
  keys::Public pub;
};
Pair NewPair();

// An answer of the app's site with a small JSON body.
testutil::HTTPFixture::Response Answer(int status, testutil::HTTPFixture::Fields headers);

// An app deployment on the real sqld: both databases seeded, the app's maintenance answer
// (503 since 2026-03-14T10:00:00.5Z, version v1.4.0) served by a fixture, and the environment
// that goes with them.
class Deployment {
 public:
  explicit Deployment(testutil::SqldServer& server);
  // The options of a plain export to out: the seeded clients, a fake clock, one recipient.
  Options options(const std::filesystem::path& out) const;

  AppKey key;
  hrana::Client app, mastra;
  testutil::HTTPFixture site;
  Env env;
  Pair pair;
  mutable base::FakeClock clock;
};

// True when dir holds a temporary export folder.
bool HoldsTemp(const std::filesystem::path& dir);

// The lower-case hex SHA-256 of the file at path.
std::string FileSHA256(const std::filesystem::path& path);

}  // namespace zarnu::export_::testing
