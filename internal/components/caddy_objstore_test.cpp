// The caddy and objstore components, edited on an Install with no engine; the bucket against
// moto and a scripted S3 behind a stand-in for the store's published port.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/aws/aws.h"
#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/components_testing.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"
#include "internal/stack/engine.h"
#include "internal/stack/stack.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::components {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Expected when a recorded store is about to be removed, and not when it is added or already gone.
const std::string kWarning =
    "Drives connected through Server storage are quarantined when the app restarts.";

// Adds two views of an Install to the shared component fixture, so tests can check edits before
// anything is saved.
class CaddyObjstore : public testing::ComponentTest {
 protected:
  // The object store's env file as the Install holds it.
  envfile::File& store(Install& in) {
    // The first star opens the result and the second the file behind it. The reference therefore
    // shows the Install's pending edits, not what is on disk.
    auto f = in.EnvFile("objstore.env");
    EXPECT_TRUE(f) << f.error().message();
    return **f;
  }
  // The entries of ZARNU_S3_SERVERS.
  nlohmann::json servers(const Install& in) {
    // With false as the last argument nlohmann does not throw on broken text but returns a
    // discarded value, so a bad list fails an expectation instead of ending the test with an
    // exception.
    return nlohmann::json::parse(in.Env.Value("ZARNU_S3_SERVERS"), nullptr, false);
  }
};

// An empty domain still makes a Caddy record, which differs from having no record; the objstore
// refusals below try both.
state::State withCaddy(const std::string& domain) {
  state::State st = state::New();
  st.Components.Caddy = state::Caddy{domain};
  return st;
}

// ---- caddy

TEST_F(CaddyObjstore, CaddyAddSetsTheDomainOnce) {
  // Starts with the key twice and another line between, to show that the duplicate goes while A=1
  // keeps its place. BETTER_AUTH_URL is not there yet and is appended.
  auto in =
      open("ZARNU_DOMAIN=old.example\nA=1\nZARNU_DOMAIN=older.example\n", withCaddy("old.example"));
  ASSERT_TRUE(get("caddy").Add(ctx, *in, Options{.Domain = "mail.example.com"}));
  EXPECT_EQ(in->State.Components.Caddy, state::Caddy{"mail.example.com"});
  // Two ZARNU_DOMAIN lines become one in the first one's place.
  EXPECT_EQ(in->Env.String(),
            "ZARNU_DOMAIN=mail.example.com\nA=1\nBETTER_AUTH_URL=https://mail.example.com\n");
  EXPECT_TRUE(in->After.empty());
  EXPECT_TRUE(in->Forced.empty());
  EXPECT_EQ(get("caddy").Status(ctx, in->State),
            (ComponentStatus{"serving mail.example.com", true}));

  // Without a domain Add fails before its first edit, so both the env and the state must come out
  // as they went in.
  auto none = open("A=1\n");
  auto r = get("caddy").Add(ctx, *none, Options{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "caddy serves a domain; run zarnu domain set HOST");
  EXPECT_EQ(none->Env.String(), "A=1\n");
  EXPECT_FALSE(none->State.Components.Caddy);
}

TEST_F(CaddyObjstore, CaddyRemoveRefusesWhileSomethingNeedsTheDomain) {
  // want is the full error text, since it tells the user which command clears the way.
  struct Case {
    std::string name;
    std::optional<state::Objstore> store;
    bool resend;
    std::string want;
  };
  const std::string direct =
      "objstore --direct serves files from a public host on the domain; run zarnu add objstore "
      "without --direct first";
  const std::string resend =
      "the Resend gateway needs a public HTTPS address; run zarnu remove gateway-resend first";
  // The second row has both obstacles and expects the store's message, which fixes the order of
  // the checks. In the last row the relayed store is no obstacle, so the gateway's message comes
  // through.
  std::vector<Case> cases = {
      {"direct store", state::Objstore{"", true}, false, direct},
      {"direct store before the gateway", state::Objstore{"/srv/s3", true}, true, direct},
      {"the gateway", std::nullopt, true, resend},
      {"the gateway beside a relayed store", state::Objstore{"", false}, true, resend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::State st = withCaddy("mail.example.com");
    st.Components.Objstore = c.store;
    if (c.resend) st.Components.GatewayResend = state::GatewayResend{.Domain = "example.com"};
    const std::string env = "ZARNU_DOMAIN=mail.example.com\n";
    auto in = open(env, st);
    // Purge is set so that the empty list below means something: a refused removal must not queue
    // the Caddy volumes.
    auto r = get("caddy").Remove(ctx, *in, Options{.Purge = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The whole state is compared, not just Caddy, so a stray edit to the store or the gateway
    // would show too.
    EXPECT_EQ(in->State, st);
    EXPECT_EQ(in->Env.String(), env);
    EXPECT_TRUE(in->Purge.empty());
  }
}

TEST_F(CaddyObjstore, CaddyRemoveGoesBackToLocalhost) {
  struct Case {
    std::string name;
    int port;
    bool purge;
    std::string want;
    Strings volumes;
  };
  std::vector<Case> cases = {
      {"app port 8080", 8080, false, "http://localhost:8080", {}},
      {"purged", 3000, true, "http://localhost:3000", {"zarnu-caddy-data", "zarnu-caddy-config"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::State st = withCaddy("mail.example.com");
    st.AppPort = c.port;
    // A relayed store does not hold the domain back.
    st.Components.Objstore = state::Objstore{};
    // ZARNU_DOMAIN stands on two lines, with BETTER_AUTH_URL between them. Both must go, as one
    // left behind would still set the domain, while the URL is rewritten in place and B=2 stays.
    auto in = open(
        "ZARNU_DOMAIN=mail.example.com\nBETTER_AUTH_URL=https://mail.example.com\n"
        "ZARNU_DOMAIN=other.example\nB=2\n",
        st);
    ASSERT_TRUE(get("caddy").Remove(ctx, *in, Options{.Purge = c.purge}));
    EXPECT_FALSE(in->State.Components.Caddy);
    EXPECT_EQ(in->Env.String(), "BETTER_AUTH_URL=" + c.want + "\nB=2\n");
    EXPECT_EQ(in->Purge, c.volumes);
    // With the record gone the status is the default one: no detail and not active.
    EXPECT_EQ(get("caddy").Status(ctx, in->State), ComponentStatus{});
  }
}

TEST_F(CaddyObjstore, CaddyAddMovesADirectStoreToTheNewDomain) {
  state::State st = withCaddy("old.example");
  auto in = open("BETTER_AUTH_URL=https://old.example\n", st);
  // The store is set up through its own Add rather than written into the state, so that it has
  // real keys, a CORS origin and a server entry that can follow the domain.
  ASSERT_TRUE(get("objstore").Add(ctx, *in, Options{.Direct = true}));
  // Remembered because moving the domain runs the store's Add again, and that must not make new
  // keys: the old ones would stop matching the running store's data.
  const std::string access = store(*in).Value("RUSTFS_ACCESS_KEY");
  const std::string secret = store(*in).Value("RUSTFS_SECRET_KEY");
  EXPECT_EQ(store(*in).Value("RUSTFS_CORS_ALLOWED_ORIGINS"), "https://old.example");

  ASSERT_TRUE(get("caddy").Add(ctx, *in, Options{.Domain = "new.example"}));
  EXPECT_EQ(in->State.Components.Objstore, (state::Objstore{"", true}));
  EXPECT_EQ(store(*in).Value("RUSTFS_CORS_ALLOWED_ORIGINS"), "https://new.example");
  EXPECT_EQ(store(*in).Value("RUSTFS_ACCESS_KEY"), access);
  EXPECT_EQ(store(*in).Value("RUSTFS_SECRET_KEY"), secret);
  // The list must still hold one entry. A second one would mean the old endpoint was added to and
  // not replaced.
  auto list = servers(*in);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["endpoint"], "https://storage.new.example");
  EXPECT_EQ(list[0]["accessKeyId"], access);
  // Each Add leaves the bucket hook.
  EXPECT_EQ(in->After.size(), 2u);
  EXPECT_EQ(get("caddy").Status(ctx, in->State).Detail, "serving new.example, storage.new.example");
  EXPECT_EQ(get("objstore").Status(ctx, in->State).Detail,
            "direct transfers through storage.new.example");

  // When the store cannot follow, the domain does not move either.
  ASSERT_TRUE(in->Env.Set("ZARNU_S3_SERVERS", "{}"));
  // Taken after the list is spoilt, so the comparison below covers the broken value as well as the
  // old domain.
  const std::string env = in->Env.String();
  // The value {} is valid JSON but not an array. Caddy's own edits are already in place when the
  // store's Add trips over it, so the checks that follow exercise the way back.
  auto r = get("caddy").Add(ctx, *in, Options{.Domain = "third.example"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ZARNU_S3_SERVERS in .env is not a JSON array"))
      << r.error().message();
  EXPECT_EQ(in->Env.String(), env);
  EXPECT_EQ(in->State.Components.Caddy, state::Caddy{"new.example"});
  // The store's env file must not be ahead of the domain: its origin is still new.example and not
  // third.example.
  EXPECT_EQ(store(*in).Value("RUSTFS_CORS_ALLOWED_ORIGINS"), "https://new.example");
}

// ---- objstore

TEST_F(CaddyObjstore, ObjstoreAddRefusesBeforeChangingAnything) {
  // Each row carries its own state, as the direct refusals depend on what is recorded for Caddy.
  struct Case {
    std::string name;
    state::State st;
    Options options;
    std::string want;
  };
  const std::string noDomain =
      "--direct serves files from storage. plus the domain; run zarnu domain set HOST first";
  // A Caddy record with an empty domain is refused like a missing one. The last row breaks two
  // rules at once and shows that the domain is checked before the folder.
  std::vector<Case> cases = {
      {"direct without caddy", state::New(), {.Direct = true}, noDomain},
      {"direct with an empty domain", withCaddy(""), {.Direct = true}, noDomain},
      {"a relative folder",
       state::New(),
       {.DataDir = "data/s3"},
       "--data-dir data/s3 is not an "
       "absolute path"},
      {"direct before the folder", state::New(), {.DataDir = "rel", .Direct = true}, noDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string env = "A=1\n";
    auto in = open(env, c.st);
    auto r = get("objstore").Add(ctx, *in, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // State, env, hooks and forced keys are checked one by one, since Add touches all of them when
    // it succeeds.
    EXPECT_EQ(in->State, c.st);
    EXPECT_EQ(in->Env.String(), env);
    EXPECT_TRUE(in->After.empty());
    EXPECT_TRUE(in->Forced.empty());
    // Saving after the refusal shows that no pending file was left in the Install: the env folder
    // is not even created.
    ASSERT_TRUE(in->save());
    EXPECT_FALSE(fs::exists(dir_ / "env"));
  }
}

TEST_F(CaddyObjstore, ObjstoreKeysAreMadeOnceAndTogether) {
  // The access key decides for the pair: empty or missing, both keys are made anew, even if a
  // secret is there. A present access key leaves the file alone.
  struct Case {
    std::string name, file;
    bool fresh;  // both keys made anew
  };
  // In the third row the key stands on two lines and the last, empty one counts, so the first
  // value does not save it. The last row keeps an access key without a secret and adds none.
  std::vector<Case> cases = {
      {"no file", "", true},
      {"an empty access key", "RUSTFS_ACCESS_KEY=\nRUSTFS_SECRET_KEY=kept-secret\n", true},
      {"the last access key line empty",
       "RUSTFS_ACCESS_KEY=0123456789abcdef0123\nRUSTFS_SECRET_KEY=s\nRUSTFS_ACCESS_KEY=\n", true},
      {"a secret key alone", "RUSTFS_SECRET_KEY=lonely\n", true},
      {"both keys", "RUSTFS_ACCESS_KEY=mine\nRUSTFS_SECRET_KEY=my-secret\n", false},
      {"an access key without a secret", "RUSTFS_ACCESS_KEY=mine\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so the file of the row before has to go, or "no file" would not
    // be true.
    fs::remove_all(dir_ / "env");
    // Written before Add runs, because Add takes existing keys from this file.
    if (!c.file.empty()) testutil::WriteTestFile(dir_ / "env" / "objstore.env", c.file);
    auto in = open("");
    ASSERT_TRUE(get("objstore").Add(ctx, *in, Options{}));
    const envfile::File& f = store(*in);
    if (c.fresh) {
      std::string access = f.Value("RUSTFS_ACCESS_KEY");
      EXPECT_EQ(access.size(), 20u);
      // Finds the first character outside the lower-case hex digits; npos means there is none
      // among the 20.
      EXPECT_EQ(access.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(f.Value("RUSTFS_SECRET_KEY").size(), 40u);
      Strings keys = f.Keys();
      // Sorted because the order of the lines is not part of what is tested. The exact list also
      // shows that the relayed store gets no CORS line.
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys, (Strings{"RUSTFS_ACCESS_KEY", "RUSTFS_SECRET_KEY"}));
    } else {
      // Compares the whole text, so that even a rewrite with the same values would have to leave
      // each line as it was.
      EXPECT_EQ(f.String(), c.file);
    }
    auto list = servers(*in);
    ASSERT_EQ(list.size(), 1u);
    // The app signs with the entry's keys and the store checks against its file, so the two have
    // to agree. This holds for the row without a secret too, where both are empty.
    EXPECT_EQ(list[0]["accessKeyId"], f.Value("RUSTFS_ACCESS_KEY"));
    EXPECT_EQ(list[0]["secretAccessKey"], f.Value("RUSTFS_SECRET_KEY"));
  }
}

TEST_F(CaddyObjstore, ObjstoreAddWritesTheServerEntry) {
  // transfer, endpoint and cors change together: relay uses the container's address inside the
  // network and needs no origin, direct uses the public host and needs the app's origin.
  struct Case {
    std::string name;
    state::State st;
    Options options;
    std::string endpoint, transfer, cors, status;
  };
  // Does not exist yet. The second row makes it through Add, and the mode checks after the loop
  // depend on that.
  const std::string data = (dir_ / "data" / "s3").string();
  // The second row has a domain but does not ask for direct transfers, so the domain alone must
  // not change the endpoint.
  std::vector<Case> cases = {
      {"relay", state::New(), {}, "http://objstore:9000", "relay", "", "relay transfers"},
      {"relay in a folder",
       withCaddy("mail.example.com"),
       {.DataDir = data},
       "http://objstore:9000",
       "relay",
       "",
       "relay transfers, data in " + data},
      {"direct",
       withCaddy("mail.example.com"),
       {.Direct = true},
       "https://storage.mail.example.com",
       "direct",
       "https://mail.example.com",
       "direct transfers through storage.mail.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with an origin from an earlier direct set-up. Relay has to drop the line and direct
    // has to replace it, while the keys stay as given.
    testutil::WriteTestFile(dir_ / "env" / "objstore.env",
                            "RUSTFS_ACCESS_KEY=0123456789abcdef0123\nRUSTFS_SECRET_KEY=s3cr3t\n"
                            "RUSTFS_CORS_ALLOWED_ORIGINS=https://old.example\n");
    auto in = open(
        "BETTER_AUTH_URL=https://mail.example.com/login\n"
        R"(ZARNU_S3_SERVERS=[{"id":"aws","name":"Mine"},{"id":"zarnu-objstore","name":"old"}])"
        "\n",
        c.st);
    ASSERT_TRUE(get("objstore").Add(ctx, *in, c.options));
    // The exact text can be compared because nlohmann::json writes the keys of an object in
    // alphabetical order, whatever order they were set in.
    EXPECT_EQ(in->Env.Value("ZARNU_S3_SERVERS"),
              R"([{"id":"aws","name":"Mine"},{"accessKeyId":"0123456789abcdef0123","endpoint":")" +
                  c.endpoint +
                  R"(","forcePathStyle":true,"id":"zarnu-objstore","name":"Server storage",)"
                  R"("secretAccessKey":"s3cr3t","transfer":")" +
                  c.transfer + R"("}])");
    // The key is noted as forced once, and the other env edits are not.
    EXPECT_EQ(in->Forced, Strings{"ZARNU_S3_SERVERS"});
    EXPECT_EQ(store(*in).Value("RUSTFS_CORS_ALLOWED_ORIGINS"), c.cors);
    // Value returns an empty string for a missing key as well as for an empty one, so the text is
    // searched to show that the line itself is gone.
    EXPECT_EQ(base::Contains(store(*in).String(), "RUSTFS_CORS_ALLOWED_ORIGINS"), !c.cors.empty());
    EXPECT_EQ(in->State.Components.Objstore,
              (state::Objstore{c.options.DataDir, c.options.Direct}));
    // The hook that makes the bucket is only left here and not run; this test has no engine.
    EXPECT_EQ(in->After.size(), 1u);
    EXPECT_EQ(get("objstore").Status(ctx, in->State), (ComponentStatus{c.status, true}));
  }
  // The folder is made with its parents, for the owner alone.
  EXPECT_EQ(testutil::FileMode(dir_ / "data"), 0700u);
  EXPECT_EQ(testutil::FileMode(data), 0700u);
}

TEST_F(CaddyObjstore, ObjstoreRemove) {
  // volumes and notices complement each other: a purge deletes the named volume, but for a folder
  // of the user's it leaves the data and says so.
  struct Case {
    std::string name;
    std::string dataDir;
    bool purge;
    Strings volumes, notices;
  };
  std::vector<Case> cases = {
      {"kept", "", false, {}, {}},
      {"purged", "", true, {"zarnu-objstore"}, {}},
      {"purged, in a folder",
       "/srv/s3",
       true,
       {},
       {"The data in /srv/s3 is kept; delete the folder yourself once you no longer need it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives save something to delete at the end of the row.
    testutil::WriteTestFile(dir_ / "env" / "objstore.env", "RUSTFS_ACCESS_KEY=a\n");
    state::State st = state::New();
    st.Components.Objstore = state::Objstore{c.dataDir, false};
    // A gateway that keeps its blobs elsewhere does not hold the store back. With Blobs set to
    // "objstore" the same removal is refused, as a later test shows.
    st.Components.GatewayResend = state::GatewayResend{.Blobs = "dir"};
    auto in = open(R"(ZARNU_S3_SERVERS=[{"id":"zarnu-objstore"},{"id":"aws"}])"
                   "\n",
                   st);
    // Has to be asked before the removal: the warning depends on the recorded store, and the same
    // question afterwards gives an empty text.
    EXPECT_EQ(get("objstore").Warning(*in, Direction::Remove, {}), kWarning);
    // Adding with the recorded folder moves no data and therefore warns of nothing.
    EXPECT_EQ(get("objstore").Warning(*in, Direction::Add, Options{.DataDir = c.dataDir}), "");
    ASSERT_TRUE(get("objstore").Remove(ctx, *in, Options{.Purge = c.purge}));
    EXPECT_FALSE(in->State.Components.Objstore);
    // Only the entry with the store's id goes; the other server is the user's own.
    EXPECT_EQ(in->Env.Value("ZARNU_S3_SERVERS"), R"([{"id":"aws"}])");
    EXPECT_EQ(in->Forced, Strings{"ZARNU_S3_SERVERS"});
    EXPECT_EQ(in->Purge, c.volumes);
    EXPECT_EQ(in->Notices, c.notices);
    EXPECT_EQ(get("objstore").Status(ctx, in->State), ComponentStatus{});
    EXPECT_EQ(get("objstore").Warning(*in, Direction::Remove, {}), "");
    // Remove just marks the file. It disappears from disk when the Install is saved.
    ASSERT_TRUE(in->save());
    EXPECT_FALSE(fs::exists(dir_ / "env" / "objstore.env"));
  }

  // The last entry takes the key with it.
  auto last = open(R"(ZARNU_S3_SERVERS=[{"id":"zarnu-objstore"}])"
                   "\nA=1\n");
  // No store was put in the state here, yet the entry is still cleaned up. The key is unset
  // instead of being left as an empty list.
  ASSERT_TRUE(get("objstore").Remove(ctx, *last, Options{}));
  EXPECT_EQ(last->Env.String(), "A=1\n");
}

// Adding a recorded store again never moves its data: flags that would serve another place, or
// turn direct transfers off, warn first.
TEST_F(CaddyObjstore, ObjstoreWarnsBeforeServingAnotherPlace) {
  // store is what the state records and options what the user asks for now. The warning comes from
  // comparing the two.
  struct Case {
    std::string name;
    std::optional<state::Objstore> store;
    Options options;
    std::string want;
  } cases[] = {
      {"a first add", std::nullopt, Options{.DataDir = "/srv/s3"}, ""},
      {"the same flags", state::Objstore{"/srv/s3", true},
       Options{.DataDir = "/srv/s3/", .Direct = true}, ""},
      {"direct turned on", state::Objstore{"", false}, Options{.Direct = true}, ""},
      {"volume to folder", state::Objstore{"", false}, Options{.DataDir = "/srv/s3"},
       "objstore keeps its data in the volume zarnu-objstore; this change serves /srv/s3, and "
       "the data in the volume zarnu-objstore stays where it is."},
      {"folder to volume, direct off", state::Objstore{"/srv/s3", true}, Options{},
       "objstore keeps its data in /srv/s3; this change serves the volume zarnu-objstore, and the "
       "data in /srv/s3 stays where it is; direct transfers turn off."},
      {"another folder", state::Objstore{"/srv/s3", false}, Options{.DataDir = "/srv/other"},
       "objstore keeps its data in /srv/s3; this change serves /srv/other, and the data in "
       "/srv/s3 stays where it is."},
      {"direct off alone", state::Objstore{"/srv/s3", true}, Options{.DataDir = "/srv/s3"},
       "objstore's direct transfers turn off; files travel through the app again."},
  };
  // A new Install for each row, and Warning is only asked, not followed by Add, so nothing carries
  // over from one row to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A domain is present throughout, so that direct transfers are possible and the text depends
    // on the store's flags alone. "/srv/s3/" and "/srv/s3" count as the same place.
    state::State st = withCaddy("mail.example.com");
    st.Components.Objstore = c.store;
    auto in = open("A=1\n", st);
    EXPECT_EQ(get("objstore").Warning(*in, Direction::Add, c.options), c.want);
  }
}

TEST_F(CaddyObjstore, ObjstoreStaysWhileTheResendGatewayKeepsItsBlobsThere) {
  state::State st = state::New();
  st.Components.Objstore = state::Objstore{};
  // This value of Blobs is what ties the gateway to the store.
  st.Components.GatewayResend = state::GatewayResend{.Domain = "example.com", .Blobs = "objstore"};
  const std::string env = R"(ZARNU_S3_SERVERS=[{"id":"zarnu-objstore"}])"
                          "\n";
  testutil::WriteTestFile(dir_ / "env" / "objstore.env", "RUSTFS_ACCESS_KEY=a\n");
  auto in = open(env, st);
  // Purge is set to show that the refusal comes before any volume is queued; otherwise the
  // gateway's blobs would be lost with it.
  auto r = get("objstore").Remove(ctx, *in, Options{.Purge = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "the Resend gateway keeps its blobs on objstore; run zarnu remove gateway-resend first");
  EXPECT_EQ(in->State, st);
  EXPECT_EQ(in->Env.String(), env);
  EXPECT_TRUE(in->Purge.empty());
  EXPECT_TRUE(in->Forced.empty());
  // Save is run to prove that the keys file was not marked for deletion: it has to survive with
  // its content unchanged.
  ASSERT_TRUE(in->save());
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "env" / "objstore.env"), "RUSTFS_ACCESS_KEY=a\n");
}

TEST_F(CaddyObjstore, ObjstoreStatusOfAHandEditedDirectStore) {
  state::State st = state::New();
  // Direct without a Caddy record cannot come from Add, which refuses it, so the state is built by
  // hand. Status has to describe it without a host to name.
  st.Components.Objstore = state::Objstore{"/srv/s3", true};
  EXPECT_EQ(get("objstore").Status(ctx, st),
            (ComponentStatus{"direct transfers (no domain), data in /srv/s3", true}));
}

TEST_F(CaddyObjstore, ObjstoreAddKeepsTheInstallWhenTheServerListIsBroken) {
  // Holds no keys, so Add would have to make some. The comment line alone must be left after the
  // failure.
  testutil::WriteTestFile(dir_ / "env" / "objstore.env", "# keys\n");
  // Valid JSON of the wrong kind: an object where an array is expected.
  const std::string env = "ZARNU_S3_SERVERS={\"id\":1}\n";
  auto in = open(env);
  auto r = get("objstore").Add(ctx, *in, Options{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ZARNU_S3_SERVERS in .env is not a JSON array: "))
      << r.error().message();
  EXPECT_EQ(in->Env.String(), env);
  // Looks at the Install's own copy of the file. Keys left there after a failed Add would be
  // written by the next save, though no server entry used them.
  EXPECT_EQ(store(*in).String(), "# keys\n");
  EXPECT_FALSE(in->State.Components.Objstore);
  EXPECT_TRUE(in->After.empty());
}

// ---- the bucket

// An engine that knows one container, zarnu-objstore, publishing 9000/tcp at address; every
// other call fails.
class StoreEngine : public stack::Engine {
 public:
  std::string address;  // "127.0.0.1:PORT"; empty: no such container

  // An unknown name and an empty address give the same error, which lets a test play a missing
  // container by leaving the address empty.
  Result<stack::ContainerJSON> ContainerInspect(const Context&, const std::string& name) override {
    if (name != "zarnu-objstore" || address.empty()) {
      return Errorf("No such container: {}", name);
    }
    auto colon = address.rfind(':');
    stack::ContainerJSON c;
    // Docker reports container names with a leading slash.
    c.Name = "/" + name;
    c.NetworkSettings = stack::NetworkSettings{};
    // One binding for the store's port, with the test server's address in the place of the
    // published one. This is how a request meant for the container ends up at moto or the scripted
    // server.
    c.NetworkSettings->Ports["9000/tcp"] = {{address.substr(0, colon), address.substr(colon + 1)}};
    return c;
  }
  Result<std::string> ContainerCreate(const Context&, const stack::Config&,
                                      const stack::HostConfig&, const stack::NetworkingConfig&,
                                      const std::string&) override {
    return refused();
  }
  Result<std::vector<stack::ContainerSummary>> ContainerList(
      const Context&, const stack::ContainerListOptions&) override {
    return refused();
  }
  Result<std::unique_ptr<stack::LogStream>> ContainerLogs(const Context&, const std::string&,
                                                          const stack::LogsOptions&) override {
    return refused();
  }
  Result<void> ContainerRemove(const Context&, const std::string&, stack::Force) override {
    return refused();
  }
  Result<void> ContainerRename(const Context&, const std::string&, const std::string&) override {
    return refused();
  }
  Result<void> ContainerRestart(const Context&, const std::string&) override { return refused(); }
  Result<void> ContainerStart(const Context&, const std::string&) override { return refused(); }
  Result<void> ContainerStop(const Context&, const std::string&) override { return refused(); }
  Result<std::unique_ptr<stack::ContainerWaiter>> ContainerWait(const Context&, const std::string&,
                                                                const std::string&) override {
    return refused();
  }
  Result<std::string> ExecCreate(const Context&, const std::string&, const Strings&) override {
    return refused();
  }
  Result<stack::ExecInspectResult> ExecInspect(const Context&, const std::string&) override {
    return refused();
  }
  Result<void> ExecStart(const Context&, const std::string&) override { return refused(); }
  Result<stack::ImageInspectResult> ImageInspect(const Context&, const std::string&) override {
    return refused();
  }
  Result<void> ImagePull(const Context&, const std::string&) override { return refused(); }
  Result<std::string> NetworkCreate(const Context&, const std::string&, const std::string&,
                                    const std::map<std::string, std::string>&) override {
    return refused();
  }
  Result<stack::NetworkResource> NetworkInspect(const Context&, const std::string&) override {
    return refused();
  }
  Result<void> VolumeCreate(const Context&, const std::string&,
                            const std::map<std::string, std::string>&) override {
    return refused();
  }
  Result<void> VolumeRemove(const Context&, const std::string&, stack::Force) override {
    return refused();
  }
  Result<std::vector<std::string>> VolumeList(const Context&) override { return refused(); }

 private:
  // A text of its own, so that a call the bucket code should not make is recognisable in the
  // failure message.
  static Error refused() { return Error("the bucket needs nothing but an inspection"); }
};

using testutil::ScopedEnv;

// For the tests that send requests: the Install gets a stack, through which the store's address is
// looked up.
class Bucket : public CaddyObjstore {
 protected:
  // Takes "HOST:PORT" without a scheme, as the engine splits it at the colon. An empty address
  // means that there is no container.
  std::unique_ptr<Install> install(const std::string& address) {
    auto in = open("");
    auto engine = std::make_shared<StoreEngine>();
    engine->address = address;
    // The engine is filled in before it is handed over, and the stack shares its ownership, so it
    // outlives this function.
    in->Stack = stack::New(engine, dir_.path(), [](std::string_view) {});
    return in;
  }
};

TEST_F(Bucket, MadeOnMotoWithTheStoreKeysOnly) {
  // With auth on, moto checks signatures. The wrong secret near the end would otherwise be
  // accepted.
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  // Settings for AWS itself do not reach the store.
  ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  // These values are all unusable: were one of them picked up, the request would go to a dead port
  // or carry a bad signature, and the bucket would not be made.
  ScopedEnv s3("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1");
  ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIAWRONGWRONGWRONG0");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "wrong");
  ScopedEnv region("AWS_REGION", "eu-west-3");

  const std::string address = "127.0.0.1:" + std::to_string(moto->Port());
  // Written before Add, which then keeps moto's keys. Keys of its own making would be turned down.
  testutil::WriteTestFile(dir_ / "env" / "objstore.env",
                          "RUSTFS_ACCESS_KEY=" + moto->AccessKeyID() +
                              "\nRUSTFS_SECRET_KEY=" + moto->SecretAccessKey() + "\n");
  auto in = install(address);
  ASSERT_TRUE(get("objstore").Add(ctx, *in, Options{}));
  ASSERT_EQ(in->After.size(), 1u);
  // The hook makes "drive"; again, it finds it.
  for (int i = 0; i < 2; ++i) {
    // Calls the hook as Add left it, so the address look-up, the keys and the bucket name are
    // tested together. The second round shows that running it again is harmless.
    auto made = in->After[0](ctx);
    ASSERT_TRUE(made) << made.error().message() << moto->Log();
  }
  // The same function with another name, called directly with the keys instead of through a hook.
  auto other = createBucket(ctx, *in, moto->AccessKeyID(), secrets::Secret(moto->SecretAccessKey()),
                            "gateway-resend");
  ASSERT_TRUE(other) << other.error().message();

  aws::Config config{.Region = "us-east-1",
                     .Credentials = aws::StaticCredentials(
                         moto->AccessKeyID(), secrets::Secret(moto->SecretAccessKey()))};
  // Talks to moto by its URL and not through the engine, so the listing is a check independent of
  // the code under test.
  auto client = aws::Client::New(config, "s3", moto->URL());
  ASSERT_TRUE(client) << client.error().message();
  auto list = client->REST(ctx, {.Operation = "ListBuckets"});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_NE(list->Body.find("<Name>drive</Name>"), std::string::npos) << list->Body;
  EXPECT_NE(list->Body.find("<Name>gateway-resend</Name>"), std::string::npos) << list->Body;

  // The access key is right and only the secret is wrong, which makes the signature fail and not
  // the look-up of the key.
  auto wrong = createBucket(ctx, *in, moto->AccessKeyID(), secrets::Secret("not-the-secret"), "x");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with(
      "creating the bucket x on objstore: CreateBucket: HTTP 403 SignatureDoesNotMatch: "))
      << wrong.error().message();
  // The S3 code must still be readable from the error after the text about the bucket was put in
  // front of it.
  EXPECT_EQ(aws::ErrorCode(wrong.error()), "SignatureDoesNotMatch");
  // The message may end up on a screen or in a log, so the store's secret must not be in it.
  EXPECT_FALSE(base::Contains(wrong.error().message(), moto->SecretAccessKey()));
}

TEST_F(Bucket, AnswersOfTheStore) {
  struct Case {
    std::string name;
    int status;
    std::string code;
    bool ok;
  };
  // Both 409 codes mean that the bucket is there, which is what the caller wanted, so they count
  // as success. The 403 has to come out as an error.
  std::vector<Case> cases = {
      {"made", 200, "", true},
      {"owned already", 409, "BucketAlreadyOwnedByYou", true},
      {"taken already", 409, "BucketAlreadyExists", true},
      {"refused", 403, "AccessDenied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row, so the count of requests below starts at zero.
    testutil::HTTPFixture s3;
    // Registered at "/" and still answers the PUT to /drive.
    s3.Handle("PUT", "/", [&](const testutil::HTTPFixture::Request&) {
      if (c.code.empty()) return testutil::HTTPFixture::Response::Text(c.status, "");
      // The code stands in the XML body and not in the status: the two 409 rows differ in nothing
      // else.
      auto r = testutil::HTTPFixture::Response::Text(
          c.status, "<Error><Code>" + c.code + "</Code><Message>no</Message></Error>");
      r.headers = {{"Content-Type", "application/xml"}};
      return r;
    });
    auto in = install(s3.Address());
    auto r = createBucket(ctx, *in, "0123456789abcdef0123", secrets::Secret("s"), "drive");
    EXPECT_EQ(r.ok(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      // Pins down the order of the text: what was attempted, the operation, the status, then the
      // code and message from the body.
      EXPECT_EQ(r.error().message(),
                "creating the bucket drive on objstore: CreateBucket: HTTP 403 AccessDenied: no");
    }
    auto reqs = s3.Requests();
    // Exactly one request, so neither a 409 nor a 403 is tried again.
    ASSERT_EQ(reqs.size(), 1u);
    // Path style, no body, signed for us-east-1 with the store's key.
    EXPECT_EQ(reqs[0].target, "/drive");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_TRUE(reqs[0]
                    .Header("Authorization")
                    .value_or("")
                    .starts_with("AWS4-HMAC-SHA256 Credential=0123456789abcdef0123/"))
        << reqs[0].Header("Authorization").value_or("");
    // The scope names the region and service that went into the signature. The region is fixed,
    // since the store has none of its own.
    EXPECT_TRUE(
        base::Contains(reqs[0].Header("Authorization").value_or(""), "/us-east-1/s3/aws4_request"));
  }

  // Without the container, the look-up's error as it is.
  auto gone = install("");
  // The address is looked up before a request is made, so the failure carries no text about
  // creating the bucket.
  auto r = createBucket(ctx, *gone, "k", secrets::Secret("s"), "drive");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such container: zarnu-objstore");
}

}  // namespace
}  // namespace zarnu::components
