// setup in process: the checks of its answers, the extra pairs, the state record and the install
// it prepares for the first run, its questions on a test terminal, and the release it pins.
#include "cmd/zarnu/shared/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/export/env.h"
#include "internal/keys/keys.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"
#include "internal/updater/meta.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::Pty;
using testutil::StripEscapes;
using Strings = std::vector<std::string>;

// Turns a result into text so that a table can hold one expected string per case: "" stands for
// success, and a refusal gives its message. An error whose message was empty would therefore read
// as success here.
std::string messageOf(const Result<void>& r) { return r ? "" : r.error().message(); }

// Every refusal must give the same text, so the table needs a yes or no for each address and not a
// message. Blanks and tabs around an address are accepted, since SetupInstall hands in a padded
// owner and expects it trimmed in .env. A display name or angle brackets are refused even when the
// address inside them is good.
TEST(SetupChecks, EmailIsOneAddressAndNothingElse) {
  const std::string refused = "enter an email address such as you@example.com";
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {"owner@example.com", true},
      {" \towner@example.com  ", true},
      {"first.last+mail@sub.example.com", true},
      {"Owner <o@example.com>", false},
      {"<o@example.com>", false},
      {"", false},
      {"   ", false},
      {"owner", false},
      {"a@b@example.com", false},
      {".owner@example.com", false},
      {"owner.@example.com", false},
      {"ow..ner@example.com", false},
      {"owner@.example.com", false},
      {"owner@example.com.", false},
      {"owner@example..com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.text));
    EXPECT_EQ(messageOf(validEmail(c.text)), c.ok ? "" : refused);
  }
}

TEST(SetupChecks, DatabaseURLsByTheirScheme) {
  struct Case {
    std::string url, driver;
  };
  std::vector<Case> cases = {
      {"libsql://app-org.turso.io", "turso"},
      {"http://db.example:8080", "sqld"},
      {"https://db.example", "sqld"},
      {"ws://db.example", "sqld"},
      {"wss://db.example", "sqld"},
      {"LIBSQL://app-org.turso.io", ""},
      {"HTTPS://db.example", ""},
      {"ftp://db.example", ""},
      {"db.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.url));
    EXPECT_EQ(driverFor(c.url), c.driver);
    EXPECT_EQ(messageOf(requiredDatabaseURL(c.url)),
              c.driver.empty() ? "enter a libsql://, http(s):// or ws(s):// URL" : "");
  }
}

// A folder holding just a hidden file counts as not empty, and a missing folder is accepted
// without being an error. A path that is a regular file isn't reported as "not empty": the
// system's own ENOTDIR text comes through, with the path in front.
TEST(SetupChecks, EmptyDirTakesOnlyAMissingOrEmptyFolder) {
  testutil::TempDir tmp;
  fs::create_directories(tmp / "empty");
  testutil::WriteTestFile(tmp / "hidden" / ".keep", "");
  testutil::WriteTestFile(tmp / "file", "not a folder\n");

  EXPECT_EQ(messageOf(emptyDir(tmp / "missing")), "");
  EXPECT_EQ(messageOf(emptyDir(tmp / "empty")), "");
  EXPECT_EQ(messageOf(emptyDir(tmp / "hidden")),
            (tmp / "hidden").native() + " is not empty; setup installs only into an empty folder");
  EXPECT_EQ(messageOf(emptyDir(tmp / "file")),
            "open " + (tmp / "file").native() + ": " + std::strerror(ENOTDIR));
}

TEST(SetupChecks, InstallFolderIsAbsoluteAndClean) {
  // Five spellings of one folder have to end as the same text: doubled slashes, trailing slashes,
  // "." and "..". For example "/a/c/../b" loses "c/.." and becomes "/a/b".
  for (const char* dir : {"/a/b", "/a//b/", "/a/b/.", "/a/c/../b", "/a/b//"}) {
    SCOPED_TRACE(dir);
    auto folder = installFolder(dir);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    // The native text is compared because fs::path compares element by element, so "/a//b" would
    // equal "/a/b" and a doubled slash left in place would go unnoticed.
    EXPECT_EQ(folder->native(), "/a/b");
  }
  // A relative folder is refused and not resolved against the working directory. The message
  // repeats the argument as it was typed, so "./opt/x/" keeps its dot and its last slash.
  for (const char* dir : {"opt/x", "./opt/x/"}) {
    SCOPED_TRACE(dir);
    auto folder = installFolder(dir);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), fmt::format("--dir {} is not an absolute path", dir));
  }
}

TEST(SetupChecks, ExtraPairsFromEnvAndTheEnvFile) {
  testutil::TempDir tmp;
  const fs::path file = tmp / "extra.env";
  struct Case {
    std::string name;
    Strings env;
    std::optional<std::string> fileText;  // none: --env-file names a missing file
    // False leaves --env-file out altogether, which differs from naming a file that doesn't exist;
    // both must leave the --env pairs as they are.
    bool useFile;
    Strings keys;  // KEY=VALUE in order
    std::string want;
  };
  // A repeated key takes the later value but stays where it first appeared: A=1, B=2, A=3 gives
  // A=3, B=2. The file is applied after --env under the same rule, so B changes in place and the
  // new key C goes to the end. Blanks around a key are dropped, those in a value are kept, and a
  // comment line in the file is skipped.
  std::vector<Case> cases = {
      {"the later --env wins", {"A=1", "B=2", "A=3"}, {}, false, {"A=3", "B=2"}, ""},
      {"the file wins and keeps the place of --env",
       {"A=1", "B=2"},
       "# settings\nB=from file\nC=3\n",
       true,
       {"A=1", "B=from file", "C=3"},
       ""},
      {"a missing file adds nothing", {"A=1"}, {}, true, {"A=1"}, ""},
      {"the key trimmed, the value as typed",
       {" KEY\t= two  words "},
       " FILE =  kept  as  typed  \n",
       true,
       {"KEY= two  words ", "FILE=  kept  as  typed  "},
       ""},
      {"a malformed file line",
       {"A=1"},
       "B=2\nnot a pair\n",
       true,
       {},
       file.native() + ": line 2 is not KEY=VALUE"},
      {"an --env without =", {"A=1", "X"}, "B=2\n", true, {}, "\"X\" is not KEY=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path. Without this, "a missing file adds nothing" would read the file
    // written by the case before it and get B and C as well.
    fs::remove(file);
    if (c.fileText) testutil::WriteTestFile(file, *c.fileText);
    setupFlags flags;
    flags.env = c.env;
    if (c.useFile) flags.envFile = file.native();
    auto pairs = extraPairs(flags);
    if (!c.want.empty()) {
      ASSERT_FALSE(pairs.ok());
      EXPECT_EQ(pairs.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(pairs.ok()) << pairs.error().message();
    Strings got;
    // The order lives in keys and the text in values, so at() throws if a listed key has no value.
    // The size check below covers the other direction: a value whose key was never listed, or a
    // key listed twice.
    for (const auto& key : pairs->keys) got.push_back(key + "=" + pairs->values.at(key));
    EXPECT_EQ(got, c.keys);
    EXPECT_EQ(pairs->values.size(), pairs->keys.size());
  }
}

TEST(SetupChecks, NeedsAreNamedTogetherInTheirOrder) {
  const std::string database =
      "--database-url, --database-token and --env MASTRA_DATABASE_URL=\u2026 --env "
      "MASTRA_DATABASE_AUTH_TOKEN=\u2026 (both libsql:// or both http(s)://)";
  // The baseline has to need nothing, as the first case checks. Each other case changes a copy of
  // it, so the expected message comes from that change alone. The port and the version stay at
  // their defaults, which must therefore pass too.
  auto valid = [] {
    setupFlags f;
    f.ownerEmail = "owner@example.com";
    f.with = {"updater"};
    return f;
  };
  // The inner function captures url by value because it is stored in the table and called long
  // after remote has returned; a reference would dangle. No token is set, so the remote cases that
  // pass also show that an untouched token isn't reported.
  auto remote = [](std::string url) {
    return [url](setupFlags& f) {
      f.databaseRemote = true;
      f.databaseURL = url;
    };
  };
  struct Case {
    std::string name;
    std::function<void(setupFlags&)> change;
    // The agent memory URL is no member of setupFlags and goes to setupNeeds as its own argument,
    // so change can't set it.
    std::string mastraURL;
    std::string want;  // empty: nothing is needed
  };
  std::vector<Case> cases = {
      {"every answer holds", [](setupFlags&) {}, "", ""},
      {"no owner", [](setupFlags& f) { f.ownerEmail = ""; }, "",
       "setup needs --owner-email you@example.com"},
      {"a display name", [](setupFlags& f) { f.ownerEmail = "Owner <owner@example.com>"; }, "",
       "setup needs --owner-email you@example.com"},
      {"libsql:// without an agent memory URL", remote("libsql://app.turso.io"), "",
       "setup needs " + database},
      {"libsql:// with an https:// agent memory URL", remote("libsql://app.turso.io"),
       "https://memory.example", "setup needs " + database},
      {"an unknown scheme on both", remote("ftp://app.example"), "ftp://memory.example",
       "setup needs " + database},
      {"http:// with wss://", remote("http://app.example:8080"), "wss://memory.example", ""},
      {"libsql:// on both", remote("libsql://app.turso.io"), "libsql://memory.turso.io", ""},
      {"a URL while the database stays on this server",
       [](setupFlags& f) { f.databaseURL = "libsql://app.turso.io"; }, "", ""},
      {"a domain with a scheme", [](setupFlags& f) { f.domain = "https://mail.example.com"; }, "",
       "setup needs --domain mail.example.com"},
      {"a domain", [](setupFlags& f) { f.domain = "mail.example.com"; }, "", ""},
      {"every --with value in order",
       [](setupFlags& f) {
         // Each value that can't be taken adds its own need, in the order typed, and "worker" adds
         // none. A known gateway is told how to be added later, while an unknown name gets the
         // list of accepted ones.
         f.with = {"gateway-ses", "bogus", "worker", "gateway-cloudflare"};
       },
       "",
       "setup needs a running install for gateway-ses: add it after setup with zarnu add "
       "gateway-ses; --with takes updater,worker,objstore, not bogus; a running install for "
       "gateway-cloudflare: add it after setup with zarnu add gateway-cloudflare"},
      {"every accepted component",
       [](setupFlags& f) {
         f.with = {"objstore", "worker", "updater"};
       },
       "", ""},
      {"port 0", [](setupFlags& f) { f.appPort = 0; }, "",
       "setup needs --app-port between 1 and 65535"},
      {"port 65536", [](setupFlags& f) { f.appPort = 65536; }, "",
       "setup needs --app-port between 1 and 65535"},
      {"ports 1 and 65535", [](setupFlags& f) { f.appPort = 65535; }, "", ""},
      {"port 1", [](setupFlags& f) { f.appPort = 1; }, "", ""},
      {"v1.4.0", [](setupFlags& f) { f.version = "v1.4.0"; }, "", ""},
      {"1.4.0", [](setupFlags& f) { f.version = "1.4.0"; }, "", ""},
      {"1.4", [](setupFlags& f) { f.version = "1.4"; }, "",
       "setup needs --version X.Y.Z (a release version such as 1.4.0)"},
      {"latest", [](setupFlags& f) { f.version = "latest"; }, "",
       "setup needs --version X.Y.Z (a release version such as 1.4.0)"},
      {"everything wrong at once",
       [](setupFlags& f) {
         f.ownerEmail = "<owner@example.com>";
         f.databaseRemote = true;
         f.databaseURL = "libsql://app.turso.io";
         f.domain = "mail";
         f.with = {"bogus", "gateway-resend"};
         f.appPort = 70000;
         f.version = "latest";
       },
       "http://memory.example",
       "setup needs --owner-email you@example.com; " + database +
           "; --domain mail.example.com; --with takes updater,worker,objstore, not bogus; a "
           "running install for gateway-resend: add it after setup with zarnu add gateway-resend; "
           "--app-port between 1 and 65535; --version X.Y.Z (a release version such as 1.4.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setupFlags flags = valid();
    c.change(flags);
    EXPECT_EQ(messageOf(setupNeeds(flags, c.mastraURL)), c.want);
  }
}

TEST(SetupRecords, StateHoldsThePortTheRecipientsAndTheRelease) {
  // The image names are built from this variable, so it has to stay set until the last comparison
  // with ReleaseImages below.
  testutil::ScopedEnv repository("ZARNU_IMAGE_REPOSITORY", "registry.example/maker/app");
  Strings pems;
  // Two recipients, so that the comparison with pems also checks that their order is kept.
  for (int i = 0; i < 2; ++i) {
    auto key = keys::Generate();
    ASSERT_TRUE(key.ok()) << key.error().message();
    auto pem = keys::MarshalPublic(key->Public(), std::nullopt);
    ASSERT_TRUE(pem.ok()) << pem.error().message();
    pems.push_back(*pem);
  }
  setupFlags flags;
  flags.appPort = 8080;
  state::State st = setupState(flags, "1.4.0", pems);
  EXPECT_EQ(st.AppPort, 8080);
  EXPECT_EQ(st.ExportRecipients, pems);
  EXPECT_EQ(st.App.Version, "1.4.0");
  // The three images are tags of one repository: the bare version, then the version with
  // "-preflight" and with "-worker". They are written out here and also compared with
  // ReleaseImages, so a change to the tag scheme can't pass just because both sides moved
  // together.
  EXPECT_EQ(st.App.Images, (state::Images{"registry.example/maker/app:1.4.0",
                                          "registry.example/maker/app:1.4.0-preflight",
                                          "registry.example/maker/app:1.4.0-worker"}));
  EXPECT_EQ(st.App.Images, updater::ReleaseImages("1.4.0"));
  // setupState switches no component on. That happens in setupInstall, which receives this record
  // and adds what the flags ask for.
  EXPECT_EQ(st.Components, state::Components{});

  // Without recipients the record leaves them out of zarnu.json.
  testutil::TempDir tmp;
  state::State bare = setupState(flags, "1.4.0", {});
  EXPECT_TRUE(bare.ExportRecipients.empty());
  ASSERT_TRUE(state::Create(Context::Background(), tmp.path(), bare).ok());
  // The file is read as raw JSON because a loaded State would show an empty list whether the field
  // was absent or written as [].
  auto json = nlohmann::json::parse(testutil::ReadTestFile(state::Path(tmp.path())));
  EXPECT_FALSE(json.contains("exportRecipients")) << json.dump();
  EXPECT_EQ(json["appPort"], 8080);
}

// The values setup generates, by their shape, so that no secret reaches a failure message.
std::string shapeOf(const std::string& value) {
  // 32 bytes in base64 are 43 characters and one "=", or 43 without the padding, which is the
  // difference between key and sqldKey. The four patterns exclude one another by length, by "=" or
  // by dots, so the order of the tests below doesn't matter. regex_match needs the whole value to
  // fit, so a longer secret isn't taken for a token.
  static const std::regex token("[A-Za-z0-9_-]{40}"), key("[A-Za-z0-9+/]{43}="),
      sqldKey("[A-Za-z0-9_-]{43}"), jwt("[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+");
  if (std::regex_match(value, token)) return "<token>";
  if (std::regex_match(value, key)) return "<key>";
  if (std::regex_match(value, sqldKey)) return "<sqld key>";
  if (std::regex_match(value, jwt)) return "<jwt>";
  // The length alone is enough to see what went wrong, and the value stays out of the test log.
  return fmt::format("<{} characters of another shape>", value.size());
}

// The .env as KEY=VALUE lines in order, the generated values by their shape; the keys in plain
// are shown as they are.
Strings envLines(const envfile::File& env, const Strings& plain = {}) {
  // The database tokens are left out because a fixed name can't decide for them: they are either
  // signed by setup or given by the operator. The check in the loop tells the two apart.
  static const Strings generated = {"BETTER_AUTH_SECRET",       "ZARNU_ENCRYPTION_KEY",
                                    "ZARNU_DRIVE_RELAY_SECRET", "ZARNU_SETUP_CODE",
                                    "SQLD_ADMIN_KEY",           "SQLD_AUTH_JWT_KEY"};
  Strings lines;
  for (const auto& key : env.Keys()) {
    std::string value = env.Value(key);
    if (key == "ZARNU_S3_SERVERS") {
      // The server list holds the object store's keys: only its entries' ids are shown.
      Strings ids;
      auto list = nlohmann::json::parse(value, nullptr, false);
      // An entry without an id shows as "?", so it still turns up in the comparison.
      for (const auto& entry : list) ids.push_back(entry.value("id", "?"));
      lines.push_back(key + "=<entries " + base::Join(ids, ",") + ">");
      continue;
    }
    // A token with a dot is taken for the JWT made for sqld and shown as its shape. One given by
    // the operator, such as "app-token", has no dot and is shown as it is, so the remote database
    // case can check its exact text.
    bool secret = std::find(generated.begin(), generated.end(), key) != generated.end() ||
                  (key.ends_with("AUTH_TOKEN") && value.find('.') != std::string::npos);
    // The caller's list wins over both rules above. The export test needs this, because it must
    // see that the exported secrets came through unchanged and not just that some secret is there.
    if (std::find(plain.begin(), plain.end(), key) != plain.end()) secret = false;
    lines.push_back(key + "=" + (secret ? shapeOf(value) : value));
  }
  return lines;
}

// The components the state records as on, in registry order.
Strings enabled(const state::State& st) {
  Strings names;
  // Walking the registry makes the result independent of the order of the flags: --with objstore,
  // updater is expected as sqld, updater, objstore.
  for (const auto* c : components::Registry()) {
    if (components::Enabled(st, c->Name())) names.push_back(c->Name());
  }
  return names;
}

// The list is expected to hold distinct keys. A repeated one would be listed twice in keys while
// values kept the later text, a form that extraPairs doesn't produce.
EnvPairs pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  EnvPairs out;
  for (const auto& [key, value] : list) {
    out.keys.push_back(key);
    out.values[key] = value;
  }
  return out;
}

// The order in which a new install gets these keys. An install from an export keeps the places the
// exported keys had, so that test writes its lines out instead of using this block.
const Strings kSecretLines = {"BETTER_AUTH_SECRET=<token>", "ZARNU_ENCRYPTION_KEY=<key>",
                              "ZARNU_DRIVE_RELAY_SECRET=<token>", "ZARNU_SETUP_CODE=<token>"};
// MASTRA_DATABASE_URL has to stay last: the case with extra pairs drops the final element and puts
// its own value there. The admin key has the 40-character shape and the JWT key the 43-character
// one, so exchanging the two would be noticed.
const Strings kSqldLines = {"SQLD_ADMIN_KEY=<token>",
                            "SQLD_AUTH_JWT_KEY=<sqld key>",
                            "DATABASE_AUTH_TOKEN=<jwt>",
                            "MASTRA_DATABASE_AUTH_TOKEN=<jwt>",
                            "ZARNU_DB_DRIVER=sqld",
                            "DATABASE_URL=http://app.sqld:8080",
                            "MASTRA_DATABASE_URL=http://mastra.sqld:8080"};

Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs setupInstall on an empty temporary folder with release 1.4.0. The result is an install held
// in memory, whose .env, state and notices the tests read; the folder itself has to stay empty.
class SetupInstall : public ::testing::Test {
 protected:
  setupFlags flags() const {
    setupFlags f;
    // The padding is deliberate: the expected lines hold the bare address, so setupInstall has to
    // trim it.
    f.ownerEmail = " owner@example.com\t";
    f.appPort = 8080;
    return f;
  }
  Result<std::unique_ptr<components::Install>> install(const setupFlags& f,
                                                       const setupInputs& inputs) {
    // The state is made from the same flags as the install, so the port agrees in both. The folder
    // is shared by the cases of one test, which works because setupInstall writes nothing to it.
    return setupInstall(Context::Background(), tmp_.path(), f, inputs, setupState(f, "1.4.0", {}));
  }

  testutil::ScopedEnv repository_{"ZARNU_IMAGE_REPOSITORY", "registry.example/maker/app"};
  testutil::TempDir tmp_;
};

TEST_F(SetupInstall, EnvAndComponentsFromTheFlags) {
  struct Case {
    std::string name;
    std::function<void(setupFlags&)> change;
    EnvPairs extra;
    Strings lines;
    Strings components;
    Strings notices;
  };
  const Strings head = {"ZARNU_OWNER_EMAIL=owner@example.com",
                        "BETTER_AUTH_URL=http://localhost:8080"};
  std::vector<Case> cases = {
      {"sqld on this server",
       [](setupFlags&) {},
       {},
       concat({head, kSecretLines, kSqldLines}),
       {"sqld"},
       {}},
      {"the extras last, winning",
       [](setupFlags&) {},
       pairs({{"MASTRA_DATABASE_URL", "libsql://memory.turso.io"},
              {"EXTRA_SETTING", " as typed "},
              {"BETTER_AUTH_URL", "https://zarnu.example.org"}}),
       concat({{"ZARNU_OWNER_EMAIL=owner@example.com", "BETTER_AUTH_URL=https://zarnu.example.org"},
               kSecretLines,
               Strings(kSqldLines.begin(), kSqldLines.end() - 1),
               {"MASTRA_DATABASE_URL=libsql://memory.turso.io", "EXTRA_SETTING= as typed "}}),
       {"sqld"},
       {}},
      {"a remote database",
       [](setupFlags& f) {
         // With a remote database sqld is neither enabled nor given keys, and the agent memory URL
         // and token come from the inputs instead of the flags.
         f.databaseRemote = true;
         f.databaseURL = "libsql://app.turso.io";
         f.databaseToken = "app-token";
       },
       {},
       concat({head,
               kSecretLines,
               {"ZARNU_DB_DRIVER=turso", "DATABASE_URL=libsql://app.turso.io",
                "DATABASE_AUTH_TOKEN=app-token", "MASTRA_DATABASE_URL=libsql://memory.turso.io",
                "MASTRA_DATABASE_AUTH_TOKEN=memory-token"}}),
       {},
       {}},
      {"a domain",
       [](setupFlags& f) { f.domain = "mail.example.com"; },
       {},
       concat({{"ZARNU_OWNER_EMAIL=owner@example.com", "BETTER_AUTH_URL=https://mail.example.com"},
               kSecretLines,
               kSqldLines,
               {"ZARNU_DOMAIN=mail.example.com"}}),
       {"sqld", "caddy"},
       {}},
      {"objstore and updater",
       [](setupFlags& f) {
         f.with = {"objstore", "updater"};
       },
       {},
       concat({head, kSecretLines, kSqldLines, {"ZARNU_S3_SERVERS=<entries zarnu-objstore>"}}),
       {"sqld", "updater", "objstore"},
       {}},
      {"worker with redis",
       [](setupFlags& f) { f.with = {"worker"}; },
       {},
       concat({head,
               kSecretLines,
               kSqldLines,
               {"ZARNU_WORKFLOW_RUNNER_DRIVER=bullmq",
                "ZARNU_WORKFLOW_REDIS_URL=redis://redis:6379"}}),
       {"sqld", "redis", "worker"},
       {"Added redis, which worker needs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setupFlags f = flags();
    c.change(f);
    setupInputs inputs{c.extra, "libsql://memory.turso.io", "memory-token", nullptr};
    auto made = install(f, inputs);
    ASSERT_TRUE(made.ok()) << made.error().message();
    // The reference points into the install that made owns, so made has to outlive it.
    const components::Install& in = **made;
    EXPECT_EQ(envLines(in.Env), c.lines);
    EXPECT_EQ(enabled(in.State), c.components);
    EXPECT_EQ(in.Notices, c.notices);
    EXPECT_TRUE(in.Forced.empty()) << base::Join(in.Forced, ",");
    EXPECT_EQ(in.State.AppPort, 8080);
    if (!f.domain.empty()) {
      ASSERT_TRUE(in.State.Components.Caddy);
      EXPECT_EQ(in.State.Components.Caddy->Domain, "mail.example.com");
    }
    // Four secrets of their own; the app and the agent memory share sqld's token.
    std::set<std::string> secrets;
    for (const char* key : {"BETTER_AUTH_SECRET", "ZARNU_ENCRYPTION_KEY",
                            "ZARNU_DRIVE_RELAY_SECRET", "ZARNU_SETUP_CODE"}) {
      // A set drops duplicates, so a size of 4 proves that no two of these secrets share a value.
      // Their shapes were already checked by envLines.
      secrets.insert(in.Env.Value(key));
    }
    EXPECT_EQ(secrets.size(), 4u);
    if (!f.databaseRemote) {
      EXPECT_EQ(in.Env.Value("DATABASE_AUTH_TOKEN"), in.Env.Value("MASTRA_DATABASE_AUTH_TOKEN"));
    }
    // Nothing is written before the first run.
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
  }
}

TEST_F(SetupInstall, AnExportComesFirstAndKeepsItsSecrets) {
  // The lines cover the different fates of an exported key. The address and the owner are replaced
  // in place, and the domain goes because the flags give none. The two secrets and APP_SETTING
  // stay. The empty setup code gets a value where it stands, and the missing relay secret is
  // generated and added after the exported keys.
  const std::string boot =
      "BETTER_AUTH_URL=https://old.example.com\n"
      "ZARNU_DOMAIN=old.example.com\n"
      "ZARNU_OWNER_EMAIL=owner@old.example.com\n"
      "BETTER_AUTH_SECRET=secret-from-the-export\n"
      "APP_SETTING=from the export\n"
      "ZARNU_ENCRYPTION_KEY=key-from-the-export\n"
      "ZARNU_SETUP_CODE=\n";
  auto env = export_::ParseEnv(boot);
  ASSERT_TRUE(env.ok()) << env.error().message();
  // The inputs hold a pointer to this, so it must live through both installs. Both cases expect
  // the same lines from it, so setupInstall must not change it.
  fromExport ex;
  ex.boot = *env;

  struct Case {
    std::string name, owner, wantOwner;
  };
  std::vector<Case> cases = {
      // setup takes the export's owner when no flag gives one.
      {"the export's owner", "owner@old.example.com", "owner@old.example.com"},
      {"another owner from the flags", "new@example.com", "new@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setupFlags f = flags();
    f.ownerEmail = c.owner;
    auto made = install(f, setupInputs{{}, "", "", &ex});
    ASSERT_TRUE(made.ok()) << made.error().message();
    const components::Install& in = **made;
    // The export's secrets are shown: they are the test's own texts.
    EXPECT_EQ(envLines(in.Env, {"BETTER_AUTH_SECRET", "ZARNU_ENCRYPTION_KEY"}),
              concat({{"BETTER_AUTH_URL=http://localhost:8080", "ZARNU_OWNER_EMAIL=" + c.wantOwner,
                       "BETTER_AUTH_SECRET=secret-from-the-export", "APP_SETTING=from the export",
                       "ZARNU_ENCRYPTION_KEY=key-from-the-export", "ZARNU_SETUP_CODE=<token>",
                       "ZARNU_DRIVE_RELAY_SECRET=<token>"},
                      kSqldLines}));
    // nullopt means that the key itself is gone, not that it was left with an empty value.
    EXPECT_EQ(in.Env.Get("ZARNU_DOMAIN"), std::nullopt);
    EXPECT_EQ(enabled(in.State), Strings{"sqld"});
    EXPECT_TRUE(in.Forced.empty());
  }
}

// The questions on the test's terminal: ui's streams point at it while a test runs.
class SetupForm : public ::testing::Test {
 protected:
  // Accessible is global, so a test that asks for plain prompts would otherwise change the form
  // for the tests after it.
  void TearDown() override {
    ui::SetStreams(saved_);
    ui::Accessible = false;
  }
  // Runs the form with keys typed on a fresh terminal; returns what it showed.
  std::string ask(const std::string& keys) {
    // The keys are typed before the form starts, so each question takes what comes next in the
    // string. One question more or fewer shifts every later answer, which is why the tests spell
    // out one group of keys per question. The answers land in the members passed to setupForm.
    Pty pty;
    ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
    pty.Type(keys);
    result_ = setupForm(Context::Background(), flags_, mastraURL_, mastraToken_, exportKey_);
    // The streams go back before the terminal is closed, so that ui is never left pointing at a
    // closed descriptor.
    ui::SetStreams(saved_);
    return StripEscapes(pty.Close());
  }

  // The titles of the questions in the order the plain prompts asked them.
  static Strings askedTitles(const std::string& shown) {
    static const Strings titles = {"Domain",
                                   "Owner email",
                                   "Database",
                                   "App database URL",
                                   "App database token",
                                   "Agent memory database URL",
                                   "Agent memory database token",
                                   "Components",
                                   "Export key",
                                   "Google sign-in"};
    Strings asked;
    for (const auto& line : base::Split(shown, "\n")) {
      // The whole line has to match, so "App database URL" isn't also counted as "Database", and a
      // title inside a longer text is ignored.
      if (std::find(titles.begin(), titles.end(), line) != titles.end()) asked.push_back(line);
    }
    return asked;
  }

  // A dumb terminal gets plain prompts, so the drawn form needs a TERM of its own whatever the
  // tests are started under.
  testutil::ScopedEnv term_{"TERM", "xterm"};
  ui::Streams saved_ = ui::CurrentStreams();
  std::ostringstream out_;
  setupFlags flags_ = [] {
    setupFlags f;
    f.ownerEmail = "owner@example.com";
    f.with = {"updater"};
    return f;
  }();
  std::string mastraURL_, mastraToken_, exportKey_;
  Result<void> result_ = Ok();
};

// Ctrl-C after the answers: a form that asked more than expected ends instead of waiting.
constexpr const char* kEnd = "\x03";

TEST_F(SetupForm, WithoutADatabaseURLTheDatabaseStaysHere) {
  flags_.with = {"updater", "gateway-ses"};
  // Six questions, each kept with Enter: domain, owner, database, components, export key, Google
  // sign-in. The four about a remote database are skipped, and if one were asked, the keys would
  // run out and Ctrl-C would end the form with an error.
  std::string shown = ask(std::string("\r\r") + "\r" + "\r" + "\r" + "\r" + kEnd);
  ASSERT_TRUE(result_.ok()) << result_.error().message();
  EXPECT_FALSE(flags_.databaseRemote);
  EXPECT_EQ(flags_.with, Strings{"updater"});
  EXPECT_TRUE(flags_.gateways.empty());
  EXPECT_FALSE(flags_.googleNow);
  EXPECT_EQ(flags_.ownerEmail, "owner@example.com");
  EXPECT_EQ(exportKey_, "");
  EXPECT_EQ(shown.find("App database URL"), std::string::npos) << shown;
  // A gateway kind from --with is not offered as chosen.
  EXPECT_NE(shown.find("[x] Updater"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[ ] Amazon SES gateway"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("[x] Amazon SES gateway"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Export key"), std::string::npos) << shown;
}

TEST_F(SetupForm, ADatabaseURLStartsOnTheRemoteDatabase) {
  flags_.databaseURL = "libsql://app.turso.io";
  flags_.databaseToken = "app-token";
  // Ten questions. After the domain and the owner, Enter keeps the remote database that the preset
  // URL selected, and two more keep the URL and the token. The agent memory has no presets, so its
  // two answers are typed. The last three keep the components, no export key and Google for later.
  std::string shown = ask(std::string("\r\r") + "\r" + "\r\r" + "libsql://memory.turso.io\r" +
                          "memory-token\r" + "\r\r\r" + kEnd);
  ASSERT_TRUE(result_.ok()) << result_.error().message();
  EXPECT_TRUE(flags_.databaseRemote);
  EXPECT_EQ(flags_.databaseURL, "libsql://app.turso.io");
  EXPECT_EQ(flags_.databaseToken, "app-token");
  EXPECT_EQ(mastraURL_, "libsql://memory.turso.io");
  EXPECT_EQ(mastraToken_, "memory-token");
  // The preset URL is visible for editing, while the preset token must not appear anywhere in the
  // output.
  EXPECT_NE(shown.find("> libsql://app.turso.io"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("app-token"), std::string::npos) << "the token is masked";
}

TEST_F(SetupForm, DeselectingEverythingLeavesNoComponents) {
  flags_.with = {"updater", "worker", "objstore"};
  flags_.gateways = {"gateway-cloudflare"};
  // Space switches the current component and j moves down, so this turns off the first three:
  // updater, worker, objstore. The Cloudflare gateway isn't touched and still ends up off, because
  // the form replaces flags_.gateways with what is ticked and doesn't start from it.
  ask(std::string("\r\r\r") + " j j \r" + "\r\r" + kEnd);
  ASSERT_TRUE(result_.ok()) << result_.error().message();
  EXPECT_TRUE(flags_.with.empty()) << base::Join(flags_.with, ",");
  EXPECT_TRUE(flags_.gateways.empty()) << base::Join(flags_.gateways, ",");
}

TEST_F(SetupForm, GatewaysAndGoogleGoToTheFollowUp) {
  flags_.recipients = {"/keys/ops.pub"};
  // Four moves down reach the fifth component, the Resend gateway; x ticks it, and j and x tick
  // SES below it. Updater stays ticked from the flags. The next j chooses the second Google
  // answer, with no key for the export question because a recipient is already given.
  std::string shown = ask(std::string("\r\r\r") + "jjjjxjx\r" + "j\r" + kEnd);
  ASSERT_TRUE(result_.ok()) << result_.error().message();
  EXPECT_EQ(flags_.with, Strings{"updater"});
  EXPECT_EQ(flags_.gateways, (Strings{"gateway-resend", "gateway-ses"}));
  EXPECT_TRUE(flags_.googleNow);
  EXPECT_EQ(flags_.recipients, Strings{"/keys/ops.pub"});
  // With --recipient the export key is not asked.
  EXPECT_EQ(shown.find("Export key"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Now, once Zarnu runs"), std::string::npos) << shown;
}

TEST_F(SetupForm, PlainPromptsAskTheSameQuestionsInOrder) {
  ui::Accessible = true;
  flags_.databaseURL = "libsql://app.turso.io";
  // Spare blank lines answer any question beyond those expected.
  std::string shown =
      ask("mail.example.com\n"  // Domain
          "\n"                  // Owner email: kept
          "\n"                  // Database: the remote one it starts on
          "\n"                  // App database URL: kept
          "app-token\n"
          "libsql://memory.turso.io\n"
          "memory-token\n"
          "1,5,6\n"  // Components: updater, Resend, SES
          "\n"       // Export key: none
          "2\n"      // Google sign-in: now
          "\n\n\n\n\n\n\n\n");
  ASSERT_TRUE(result_.ok()) << result_.error().message();
  EXPECT_EQ(askedTitles(shown),
            (Strings{"Domain", "Owner email", "Database", "App database URL", "App database token",
                     "Agent memory database URL", "Agent memory database token", "Components",
                     "Export key", "Google sign-in"}))
      << shown;
  EXPECT_EQ(flags_.domain, "mail.example.com");
  EXPECT_EQ(flags_.ownerEmail, "owner@example.com");
  EXPECT_TRUE(flags_.databaseRemote);
  EXPECT_EQ(flags_.databaseURL, "libsql://app.turso.io");
  EXPECT_EQ(flags_.databaseToken, "app-token");
  EXPECT_EQ(mastraURL_, "libsql://memory.turso.io");
  EXPECT_EQ(mastraToken_, "memory-token");
  // A typed list of numbers is the whole selection and not a set of switches: updater was ticked
  // at the start, and naming 1 keeps it on.
  EXPECT_EQ(flags_.with, Strings{"updater"});
  EXPECT_EQ(flags_.gateways, (Strings{"gateway-resend", "gateway-ses"}));
  EXPECT_TRUE(flags_.googleNow);
  EXPECT_EQ(exportKey_, "");
  // The number shown is the one typed above, so this ties 6 to the SES gateway. A reordered list
  // would fail here and not just pick another component.
  EXPECT_NE(shown.find("  6. [ ] Amazon SES gateway\n"), std::string::npos) << shown;
}

TEST(SetupRelease, PinsAPublishedReleaseThisCLIMayInstall) {
  testutil::ReleaseFixture site;
  // The second argument is the lowest CLI version that may install the release. With the tool set
  // to 0.1.2 below, 1.4.0 is allowed (0.1.0 or later) and 1.5.0 is refused (9.0.0 or later).
  site.PublishApp("1.4.0", "0.1.0", "Notes of 1.4.0");
  site.PublishApp("1.5.0", "9.0.0", "Notes of 1.5.0");
  updater::ScopedToolVersion tool("0.1.2");
  struct Case {
    std::string version, want;  // want: the error, empty for 1.4.0
  };
  // A leading v is dropped before anything else, so v1.9.9 and 1.9.9 fail with the same text,
  // which names the release file that was looked for. A release this CLI is too old for gets its
  // own message with the command that helps.
  std::vector<Case> cases = {
      {"v1.4.0", ""},
      {"1.4.0", ""},
      {"1.9.9", "1.9.9 is not a published release with a " + updater::MetaURL("1.9.9")},
      {"v1.9.9", "1.9.9 is not a published release with a " + updater::MetaURL("1.9.9")},
      {"1.5.0",
       "1.5.0 needs Zarnu CLI 9.0.0 or later; run sudo zarnu self-update, then setup again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto meta = pinRelease(Context::Background(), c.version);
    if (c.want.empty()) {
      ASSERT_TRUE(meta.ok()) << meta.error().message();
      EXPECT_EQ(*meta, (updater::Meta{"1.4.0", "0.1.0"}));
    } else {
      ASSERT_FALSE(meta.ok());
      EXPECT_EQ(meta.error().message(), c.want);
    }
  }
  // Asking for the unpublished 1.9.9 must not count as a problem for the fixture; the list is
  // printed if anything was recorded.
  EXPECT_TRUE(site.Problems().empty()) << base::Join(site.Problems(), "\n");
}

}  // namespace
}  // namespace zarnu::cmd
