/*
 * Exercises one Install against real files in a temporary folder, and the functions around it that
 * read, edit or check settings. A typical case writes a .env, has NewInstall read it, edits the
 * object in memory, and then looks at the memory or, after save(), at the disk. The table cases
 * run one call over many inputs and compare exact texts, so the wording of error messages is
 * pinned here too. No Runner is built and no stack is set, so hooks and containers play no part.
 */
#include "internal/components/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "internal/testutil/testutil.h"

namespace zarnu::components {
namespace {

namespace fs = std::filesystem;

// Folders are listed as well as files, so an expected list must name both, such as "env" and
// "env/gateway-resend.env".
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).native());
  }
  // Directory iteration has no defined order; without the sort the comparison with a fixed list
  // could fail at random.
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with its own dir_
// and sees no files of another.
class InstallTest : public ::testing::Test {
 protected:
  // Writes the file first because NewInstall reads .env while it builds the Install. Each call
  // replaces the .env before it, which lets a loop reuse one folder. A failure is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and gives null; the
  // callers use the pointer unchecked, so pass only text that parses.
  std::unique_ptr<Install> open(const std::string& env) {
    testutil::WriteTestFile(dir_ / ".env", env);
    auto in = NewInstall(dir_.path(), state::New());
    EXPECT_TRUE(in) << in.error().message();
    return in ? std::move(*in) : nullptr;
  }

  testutil::TempDir dir_;
};

TEST_F(InstallTest, NewInstallReadsDotEnv) {
  // Has to come before the first open(), while the folder still has no .env.
  auto missing = NewInstall(dir_.path(), state::New());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ((*missing)->Env.String(), "");
  EXPECT_EQ((*missing)->Stack, nullptr);
  EXPECT_EQ((*missing)->Dir, dir_.path());

  auto in = open("# mail\nA=1\n");
  EXPECT_EQ(in->Env.Value("A"), "1");

  // The second line has no "=", so the reader must refuse the whole file and name the path and
  // that line.
  testutil::WriteTestFile(dir_ / ".env", "A=1\nnonsense\n");
  auto bad = NewInstall(dir_.path(), state::New());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), (dir_ / ".env").native() + ": line 2 is not KEY=VALUE");
}

TEST_F(InstallTest, EnvFilesAreReadOnceAndRemovalCanBeTakenBack) {
  testutil::WriteTestFile(dir_ / "env" / "objstore.env", "KEY=disk\n");
  auto in = open("");
  auto f = in->EnvFile("objstore.env");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Value("KEY"), "disk");
  // Changes only the copy in memory; the disk still says "disk", which is how the later reads tell
  // the two apart.
  ASSERT_TRUE((*f)->Set("KEY", "edited"));
  auto again = in->EnvFile("objstore.env");
  ASSERT_TRUE(again);
  // Compares addresses: a second call must hand out the same object, or two parts of a change
  // would edit separate copies.
  EXPECT_EQ(*again, *f);
  EXPECT_EQ((*again)->Value("KEY"), "edited");

  // Forgetting and reopening reads the disk again: the edit is lost, the deletion cancelled.
  in->RemoveEnvFile("objstore.env");
  // The second removal finds the file already forgotten and marked. The one EnvFile call after it
  // must still cancel the deletion entirely; a leftover mark would make save() delete the file
  // that is read back below. From here on f and again no longer point to a live File.
  in->RemoveEnvFile("objstore.env");
  auto reread = in->EnvFile("objstore.env");
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Value("KEY"), "disk");
  ASSERT_TRUE(in->save());
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "env" / "objstore.env"), "KEY=disk\n");

  testutil::WriteTestFile(dir_ / "env" / "broken.env", "oops\n");
  auto broken = in->EnvFile("broken.env");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            (dir_ / "env" / "broken.env").native() + ": line 1 is not KEY=VALUE");
}

TEST_F(InstallTest, SaveWritesRecordsWithTheirModes) {
  auto in = open("A=1\n");
  ASSERT_TRUE(in->Env.Set("B", "2"));
  // With no umask to narrow them, the modes are the ones the writer sets.
  mode_t old = ::umask(0);
  // No such file exists yet, so this starts from an empty one and save() has to create both the
  // env folder and the file.
  auto f = in->EnvFile("gateway-resend.env");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Set("API_TOKEN", "t"));
  in->RemoveEnvFile("gone.env");  // missing: counts as deleted
  // Setting the record is enough to switch the component on: save() derives the Caddyfile from
  // State.
  in->State.Components.Caddy = state::Caddy{"mail.example.com"};
  auto saved = in->save();
  ::umask(old);
  // Checked only after the umask is restored: a failing ASSERT leaves the test at once, and the
  // umask belongs to the whole process.
  ASSERT_TRUE(saved) << saved.error().message();

  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), "A=1\nB=2\n");
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "env" / "gateway-resend.env"), "API_TOKEN=t\n");
  EXPECT_EQ(testutil::FileMode(dir_ / ".env"), 0600u);
  EXPECT_EQ(testutil::FileMode(dir_ / "env"), 0700u);
  EXPECT_EQ(testutil::FileMode(dir_ / "env" / "gateway-resend.env"), 0600u);
  EXPECT_NE(testutil::ReadTestFile(dir_ / "caddy" / "Caddyfile").find("mail.example.com"),
            std::string::npos);
  // The full listing also shows what must not be there: no temporary file left by a write, no
  // gone.env, and no state file, which save() does not write.
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{".env", "caddy", "caddy/Caddyfile",
                                                            "env", "env/gateway-resend.env"}));
}

TEST_F(InstallTest, SaveDeletesRemovedEnvFilesAndStopsAtTheFirstFailure) {
  testutil::WriteTestFile(dir_ / "env" / "objstore.env", "K=1\n");
  auto in = open("A=1\n");
  in->RemoveEnvFile("objstore.env");
  ASSERT_TRUE(in->save());
  EXPECT_FALSE(fs::exists(dir_ / "env" / "objstore.env"));

  // A .env that cannot be replaced fails the save before anything else is written.
  ASSERT_TRUE(in->Env.Set("A", "2"));
  auto f = in->EnvFile("x.env");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Set("K", "v"));
  fs::remove(dir_ / ".env");
  // A regular file cannot take the place of a folder, and the entry inside keeps the folder from
  // being empty. This makes the write fail whatever the user's rights are, which read-only
  // permissions would not do for root.
  fs::create_directories(dir_ / ".env" / "blocker");
  auto saved = in->save();
  EXPECT_FALSE(saved);
  // .env is written before the env files, so its failure must leave x.env unwritten although it
  // was loaded and edited.
  EXPECT_FALSE(fs::exists(dir_ / "env" / "x.env"));
}

TEST_F(InstallTest, ForceKeepsFirstOrderAndNoticesFormat) {
  auto in = open("");
  in->Force({"B", "A"});
  // A is already held and keeps its place, so only C is added; the vector overload below likewise
  // adds only D.
  in->Force({"A", "C"});
  in->Force(std::vector<std::string>{"C", "D"});
  EXPECT_EQ(in->Forced, (std::vector<std::string>{"B", "A", "C", "D"}));
  in->Notice("Added {}, which {} needs", "redis", "worker");
  in->Notice("plain");
  EXPECT_EQ(in->Notices, (std::vector<std::string>{"Added redis, which worker needs", "plain"}));
}

TEST(EnvPaths, AreInTheInstallFolder) {
  EXPECT_EQ(EnvPath("/opt/zarnu-suite"), fs::path("/opt/zarnu-suite/.env"));
  EXPECT_EQ(EnvFilePath("/opt/zarnu-suite", "objstore.env"),
            fs::path("/opt/zarnu-suite/env/objstore.env"));
}

// ---- server lists

struct ServerCase {
  std::string name;
  std::optional<std::string> before;  // the .env value of the key; nothing: no line
  // The id whose objects are dropped, passed apart from the entry because a removal has no entry.
  std::string id;
  std::optional<std::string> entry;  // JSON
  std::optional<std::string> after;  // nothing: the key is gone
};

// Runs each case on a fresh .env and compares the stored text byte for byte, so member order,
// spacing and escapes all count.
TEST_F(InstallTest, SetServerEntryKeepsTheListFormat) {
  const std::string key = "ZARNU_S3_SERVERS";
  // In the number case 1.0 is written as 1, and 12345678901234567890 as 12345678901234567000: the
  // seventeen digits that identify the double, then zeros.
  std::vector<ServerCase> cases = {
      {"new list", std::nullopt, "a", R"({"name":"A","id":"a"})", R"([{"id":"a","name":"A"}])"},
      {"blank value", "  ", "a", R"({"id":"a"})", R"([{"id":"a"}])"},
      {"null", "null", "a", R"({"id":"a"})", R"([{"id":"a"}])"},
      {"replaced entry moves to the end", R"([{"id":"a","v":1},{"id":"b"}])", "a",
       R"({"id":"a","v":2})", R"([{"id":"b"},{"id":"a","v":2}])"},
      {"duplicates both replaced", R"([{"id":"a"},{"id":"b"},{"id":"a"}])", "a",
       R"({"id":"a","n":"new"})", R"([{"id":"b"},{"id":"a","n":"new"}])"},
      {"last entry removed takes the key out", R"([{"id":"a"}])", "a", std::nullopt, std::nullopt},
      {"absent id rewrites in canonical form", R"( [ {"z": 1, "id": "b", "a": true} ] )", "x",
       std::nullopt, R"([{"a":true,"id":"b","z":1}])"},
      {"numeric and missing ids stay", R"([{"id":7},{"name":"n"},null,{"id":"a"}])", "a",
       std::nullopt, R"([{"id":7},{"name":"n"},null])"},
      {"numbers in their shortest form",
       R"([{"id":"n","a":1.0,"b":1e21,"c":1e-7,"d":0.5,"e":12345678901234567890,"f":-0.000001,"g":-0.0,"h":123.456,"i":0.001}])",
       "x", std::nullopt,
       R"([{"a":1,"b":1e+21,"c":1e-7,"d":0.5,"e":12345678901234567000,"f":-0.000001,"g":-0,"h":123.456,"i":0.001,"id":"n"}])"},
      {"markup and line separators escaped", std::nullopt, "a",
       "{\"id\":\"a\",\"name\":\"<b>&amp;\\u2028\\u2029\\n\\\"\\\\\\u0001\"}",
       "[{\"id\":\"a\",\"name\":\"\\u003cb\\u003e\\u0026amp;\\u2028\\u2029\\n\\\"\\\\\\u0001\"}]"},
      {"other text stays", std::nullopt, "a", "{\"id\":\"a\",\"name\":\"Grüße → ok\"}",
       "[{\"id\":\"a\",\"name\":\"Grüße → ok\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The OTHER line stands by to show that editing the list leaves its neighbours alone.
    auto in = open(c.before ? key + "=" + *c.before + "\nOTHER=1\n" : "OTHER=1\n");
    std::optional<nlohmann::json> entry;
    if (c.entry) entry = nlohmann::json::parse(*c.entry);
    // Matches are dropped first and the entry is appended after, so a, b, a with a new a becomes
    // b, a. A numeric id such as 7, a missing id and a null element never match "a" and stay.
    auto r = SetServerEntry(*in, key, c.id, entry);
    ASSERT_TRUE(r) << r.error().message();
    // Get gives an optional, so a key taken out is told apart from one with an empty value.
    EXPECT_EQ(in->Env.Get(key), c.after);
    // The key is forced even when no entry matched and the list was merely rewritten.
    EXPECT_EQ(in->Forced, std::vector<std::string>{key});
    EXPECT_EQ(in->Env.Value("OTHER"), "1");
  }
}

TEST_F(InstallTest, SetServerEntryKeepsTheLinesPlace) {
  // The key stands twice. The last line supplies the value, so the list starts as b and not as
  // empty; the result goes to the place of the first line, and the later one disappears.
  auto in = open("A=1\nZARNU_S3_SERVERS=[]\nB=2\nZARNU_S3_SERVERS=[{\"id\":\"b\"}]\n");
  ASSERT_TRUE(SetServerEntry(*in, "ZARNU_S3_SERVERS", "a", nlohmann::json{{"id", "a"}}));
  EXPECT_EQ(in->Env.String(), "A=1\nZARNU_S3_SERVERS=[{\"id\":\"b\"},{\"id\":\"a\"}]\nB=2\n");
}

TEST_F(InstallTest, SetServerEntryRefusesWhatIsNoList) {
  struct Bad {
    std::string value, message;
  };
  // Elements are counted from 1, so the string at index 1 is element 2. The cut-off text has 7
  // bytes, and the parser reports position 8, where it met the end. 1e400 is valid JSON but beyond
  // the range of a double.
  std::vector<Bad> cases = {
      {R"({"id":"a"})", "ZARNU_SES_SERVERS in .env is not a JSON array: it is an object"},
      {R"([{"id":"a"},"b"])",
       "ZARNU_SES_SERVERS in .env is not a JSON array: element 2 is a string"},
      {R"([[]])", "ZARNU_SES_SERVERS in .env is not a JSON array: element 1 is an array"},
      {R"([{"id":)",
       "ZARNU_SES_SERVERS in .env is not a JSON array: the JSON does not read "
       "past byte 8"},
      {R"([{"id":"a","n":1e400}])",
       "ZARNU_SES_SERVERS in .env is not a JSON array: it holds a number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string text = "ZARNU_SES_SERVERS=" + c.value + "\n";
    auto in = open(text);
    auto r = SetServerEntry(*in, "ZARNU_SES_SERVERS", "a", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Together with the empty Forced below, this shows that the value is checked in full before
    // anything is edited.
    EXPECT_EQ(in->Env.String(), text);
    EXPECT_TRUE(in->Forced.empty());
  }
}

TEST(CheckState, RefusesValuesNoChangeCanWorkWith) {
  const fs::path dir = "/opt/zarnu-suite";
  // A state that passes, with the worker image left empty because the worker component is off.
  // Each case makes its edit to a new copy, so a refusal can come only from that edit.
  auto good = [] {
    state::State st = state::New();
    st.App.Images = {"app:1", "app:1-preflight", ""};
    return st;
  };
  struct Case {
    const char* name;
    std::function<void(state::State&)> edit;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"a release without workers", [](state::State&) {}, ""},
      {"the highest port", [](state::State& st) { st.AppPort = 65535; }, ""},
      {"a port out of range", [](state::State& st) { st.AppPort = 70000; },
       "zarnu.json: appPort 70000 is not a port from 1 to 65535; correct it in "
       "/opt/zarnu-suite/zarnu.json"},
      {"a negative port", [](state::State& st) { st.AppPort = -1; },
       "zarnu.json: appPort -1 is not a port from 1 to 65535; correct it in "
       "/opt/zarnu-suite/zarnu.json"},
      {"no app image", [](state::State& st) { st.App.Images.App = " "; },
       "zarnu.json: app.images.app is empty; name the app's app image in "
       "/opt/zarnu-suite/zarnu.json"},
      {"no preflight image", [](state::State& st) { st.App.Images.Preflight = ""; },
       "zarnu.json: app.images.preflight is empty; name the app's preflight image in "
       "/opt/zarnu-suite/zarnu.json"},
      {"workers without their image",
       [](state::State& st) { st.Components.Worker = state::Worker{1}; },
       "zarnu.json: app.images.worker is empty; name the app's worker image in "
       "/opt/zarnu-suite/zarnu.json"},
      {"as many workers as one install runs",
       [](state::State& st) {
         // The image is named so that the replica count alone decides; 100 is the limit itself and
         // must pass.
         st.App.Images.Worker = "app:1-worker";
         st.Components.Worker = state::Worker{100};
       },
       ""},
      {"more workers",
       [](state::State& st) {
         st.App.Images.Worker = "app:1-worker";
         st.Components.Worker = state::Worker{2147483647};
       },
       "zarnu.json: components.worker.replicas 2147483647 is more than 100, the most one install "
       "runs; correct it in /opt/zarnu-suite/zarnu.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::State st = good();
    c.edit(st);
    auto r = CheckState(dir, st);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(InstallTest, PendingForcedKeysReadOneAKeyALine) {
  auto none = PendingForced(dir_.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(PendingForcedPath(dir_.path()), dir_ / "forced-keys");
  // Covers an empty line, which is skipped, spaces around a key, which are trimmed, a repeated B,
  // which keeps its first place, and a last line without a newline, which still counts.
  testutil::WriteTestFile(dir_ / "forced-keys", "B\n\n A \nB\nC");
  auto keys = PendingForced(dir_.path());
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"B", "A", "C"}));
}

TEST_F(InstallTest, AppOriginIsSchemeAndHost) {
  struct Case {
    std::optional<std::string> url;
    std::string origin;
  };
  std::vector<Case> cases = {
      {"https://mail.example.com", "https://mail.example.com"},
      {"https://mail.example.com:8443/path?q=1#frag", "https://mail.example.com:8443"},
      {"HTTP://user:pw@localhost:3000/", "http://localhost:3000"},
      {"http://[::1]:3000/x", "http://[::1]:3000"},
      {"mail.example.com", ""},
      {"localhost:3000", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://host:port/", ""},
      {"https://exa mple.com", ""},
      {"http://[::1:3000/", ""},
      {"https://mail.example.com/%zz", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(missing)"));
    // A missing url gives a .env without the line, while an empty one gives the line with no
    // value; both must yield an empty origin.
    auto in = open(c.url ? "BETTER_AUTH_URL=" + *c.url + "\n" : "");
    EXPECT_EQ(AppOrigin(*in), c.origin);
  }
}

}  // namespace
}  // namespace zarnu::components
