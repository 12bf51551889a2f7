// connect google as the binary against the Google fixture: with both client flags and without a
// terminal, and guided on a terminal with gcloud signed in, failing, or absent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cmd/zarnu/export_testing.h"
#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/google_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using testutil::Gcloud;
using testutil::GoogleFixture;
using testutil::Pty;
using testutil::StripEscapes;
using testutil::ZarnuRun;

// expectStored looks for this name in the printed docker command, and env() hands it to the
// binary, so both must use the one constant.
constexpr const char* kRepository = "zarnu-test/google-app";
constexpr const char* kToken = "ya29.connect-test-token";
constexpr const char* kClient = "1234-abc.apps.googleusercontent.com";
constexpr const char* kSecret = "GOCSPX-connect-test-secret";
constexpr const char* kRedirect = "https://m.example.com/api/connections/google/callback";
// The key is set twice on purpose. The later line must win, so old.example.com may not turn up in
// a redirect URI. The text ends in a newline, which lets the tests expect new keys directly after
// it.
constexpr const char* kEnv =
    "# the deployment\nBETTER_AUTH_URL=https://old.example.com\nA=1\n"
    "BETTER_AUTH_URL=https://m.example.com//\n";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text with its lines trimmed and joined by one blank: an error block unwrapped.
std::string flat(const std::string& text) {
  // Wrapped help such as "the secret for" on one line and "  --client-id" on the next becomes "the
  // secret for --client-id". Blank lines are dropped, so no double blank appears in the joined
  // text.
  Strings words;
  for (const auto& line : base::Split(StripEscapes(text), "\n")) {
    auto t = base::TrimSpace(line);
    if (!t.empty()) words.emplace_back(t);
  }
  return base::Join(words, " ");
}

// Each test runs the real binary against a fake Google, with one environment file in a temporary
// folder. A run sees no gcloud unless the test writes a fake one into bin_.
class ConnectGoogle : public ::testing::Test {
 protected:
  // The token and the client are registered before any run, because the fixture has to know them
  // to accept them. The environment file starts as exactly kEnv, the baseline that later
  // comparisons build on.
  void SetUp() override {
    google_.AddToken(kToken);
    google_.AddClient(kClient, kSecret);
    file_ = tmp_ / "deploy.env";
    testutil::WriteTestFile(file_, kEnv);
    fs::create_directories(bin_);
  }
  // PATH holds bin_ alone, so a gcloud installed on the test machine cannot be found. DOCKER_HOST
  // names a socket that is not created here, which keeps the run away from a real Docker engine.
  Strings env() const {
    return {"PATH=" + bin_.string(), "DOCKER_HOST=unix://" + (tmp_ / "no-docker.sock").string(),
            std::string("ZARNU_IMAGE_REPOSITORY=") + kRepository};
  }
  // No terminal is attached, so a question that needs one has to end in an error.
  ZarnuRun run(Strings args) { return testutil::RunZarnu({.args = std::move(args), .env = env()}); }
  // A run on the terminal, answered with typed (one entry per form).
  ZarnuRun asking(Strings args, Pty& pty, Strings typed) {
    // The binary has to run in the background: it waits for keys while this thread sets up the
    // answers. The time limit ends a run whose questions and answers have got out of step.
    auto running = testutil::StartZarnu({.args = std::move(args),
                                         .env = env(),
                                         .terminal = &pty,
                                         .timeout = std::chrono::seconds(60)});
    // The answers object must stay in scope until get() returns, since the forms are answered
    // while the binary runs.
    testexport::Answers answers(pty, std::move(typed));
    return running.get();
  }
  // Leaves out both client flags, which is what selects the guided steps. An empty project leaves
  // out --project too, so the guide has to ask for one.
  Strings guided(const std::string& project) {
    Strings args = {"connect", "google", "--env-file", file_.string(), "--version", "1.4.0"};
    if (!project.empty()) args.insert(args.end(), {"--project", project});
    return args;
  }
  // The redirect URI of every client check so far.
  Strings redirects() const {
    // Repeats are kept and the order is that of the requests, so ElementsAre(kRedirect) also
    // proves that there was exactly one check.
    Strings out;
    for (const auto& fields : google_.TokenRequests()) {
      for (const auto& [name, value] : fields) {
        if (name == "redirect_uri") out.push_back(value);
      }
    }
    return out;
  }
  // The file must be kEnv byte for byte with the two keys appended, duplicate lines and comment
  // included. The text must also show the preflight command, which names both keys as forced and
  // takes its image tag from --version: 1.4.0 gives 1.4.0-preflight.
  void expectStored(const std::string& text) {
    EXPECT_EQ(testutil::ReadTestFile(file_), std::string(kEnv) + "GOOGLE_CLIENT_ID=" + kClient +
                                                 "\nGOOGLE_CLIENT_SECRET=" + kSecret + "\n");
    EXPECT_TRUE(has(text, "  docker run --rm --env-file " + file_.string() +
                              " -e ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS=GOOGLE_CLIENT_ID,"
                              "GOOGLE_CLIENT_SECRET " +
                              kRepository + ":1.4.0-preflight\n"))
        << text;
  }

  GoogleFixture google_;
  testutil::TempDir tmp_;
  fs::path file_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path bin_ = tmp_ / "bin";
};

// The guide's keys after its project: four notes, a refused client ID, the client. On a drawn
// form the refused ID is cleared first (Ctrl-U); a plain prompt takes a new line.
std::string guideKeys(const std::string& enter) {
  // Drawn forms are told apart by their Enter key, "\r". They keep the refused text in the field,
  // so without Ctrl-U the next ID would be added to its end.
  const std::string clear = enter == "\r" ? "\x15" : "";
  // The first four Enters pass the notes. The example.com ID then fails the suffix rule, and the
  // good ID and the secret follow. A change in the number of notes shifts every later key into the
  // wrong field.
  return enter + enter + enter + enter + "1234-abc.apps.example.com" + enter + clear + kClient +
         enter + kSecret + enter;
}

TEST_F(ConnectGoogle, BothFlagsCheckAndStoreWithoutATerminal) {
  // The blank before the client ID must be trimmed: expectStored below wants the ID right after
  // the equals sign.
  ZarnuRun r =
      run({"connect", "google", "--client-id", std::string(" ") + kClient, "--client-secret",
           kSecret, "--env-file", file_.string(), "--version", "1.4.0"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_THAT(redirects(), ElementsAre(kRedirect));
  std::string out = StripEscapes(r.out);
  EXPECT_TRUE(out.starts_with("✓ Google accepts the client\n✓ Updated " + file_.string())) << out;
  expectStored(out);
  // With both flags given, the guided steps are skipped and no project may be created.
  EXPECT_THAT(google_.Projects(), IsEmpty());
  EXPECT_THAT(google_.Problems(), IsEmpty());
}

// Covers refusals made locally and refusals that need Google's answer. Either way the run exits
// with 1, prints nothing on stdout and leaves the environment file as it was.
TEST_F(ConnectGoogle, RefusalsStoreNothing) {
  const fs::path missing = tmp_ / "typo.env";
  struct Case {
    std::string name;
    Strings args;
    // When set, this replaces the fixture's own answer to the client check.
    std::optional<testutil::HTTPFixture::Response> answer;
    std::string want;
    size_t checks;  // client checks sent
  } cases[] = {
      {"suffix-less ID",
       {"--client-id", "1234-abc.apps.example.com", "--client-secret", kSecret, "--env-file",
        file_.string()},
       std::nullopt,
       "A Google client ID ends in .apps.googleusercontent.com",
       0},
      {"invalid_client",
       {"--client-id", kClient, "--client-secret", "GOCSPX-wrong", "--env-file", file_.string()},
       std::nullopt,
       "Google does not accept this client ID and secret",
       1},
      {"no error member",
       {"--client-id", kClient, "--client-secret", kSecret, "--env-file", file_.string()},
       testutil::HTTPFixture::Response::JSON(200, R"({"access_token":"x"})"),
       "Google answered \"\" to the check",
       1},
      {"only the client ID without a terminal",
       {"--client-id", kClient, "--env-file", file_.string()},
       std::nullopt,
       "Without a terminal, pass --client-id and --client-secret",
       0},
      {"a missing environment file",
       {"--client-id", kClient, "--client-secret", kSecret, "--env-file", missing.string()},
       std::nullopt,
       missing.string() + " sets no BETTER_AUTH_URL",
       0},
      {"away without an environment file",
       {"--client-id", kClient, "--client-secret", kSecret},
       std::nullopt,
       "Away from the server, pass --env-file FILE: the deployment's environment, with "
       "BETTER_AUTH_URL",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case starts the request count at zero, so checks can be compared
    // without subtracting earlier cases.
    GoogleFixture google;
    google.AddClient(kClient, kSecret);
    // Used by the "no error member" case: a 200 reply that carries a token but no error is not
    // taken as acceptance, and the empty error shows up as \"\" in the message.
    if (c.answer) google.AnswerToken(*c.answer);
    Strings args = {"connect", "google"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ZarnuRun r = run(args);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    // The table leaves out the final full stop, which the printed block adds.
    EXPECT_EQ(testutil::BlockMessage(r.err), c.want + ".") << r.err;
    EXPECT_EQ(r.out, "");
    // Zero means the refusal came before Google was asked, as for an ID with the wrong suffix; one
    // means Google's answer caused it.
    EXPECT_EQ(google.TokenRequests().size(), c.checks);
    EXPECT_THAT(google.Problems(), IsEmpty());
    EXPECT_EQ(testutil::ReadTestFile(file_), kEnv);
    // A mistyped --env-file must not be created as a new file.
    EXPECT_FALSE(fs::exists(missing));
  }
}

TEST_F(ConnectGoogle, GcloudCreatesTheProjectAndTurnsOnTheAPIs) {
  // The fake gets the same token that SetUp registered, so calls made with it are accepted by the
  // fixture.
  testutil::WriteFakeGcloud(bin_, Gcloud::SignedIn, kToken);
  Pty pty;
  // The lone Enter leaves the project blank, which asks for a new one. The second entry answers
  // the rest of the guide.
  ZarnuRun r = asking(guided(""), pty, {"\r", guideKeys("\r")});
  // Progress lines go to the terminal and the forms to stderr, so the two are checked separately.
  // The terminal is closed before the first assertion so that a failure can show its text.
  std::string out = StripEscapes(pty.Close());
  ASSERT_EQ(r.exitStatus, 0) << out << r.err;
  std::smatch m;
  // The ID ends in six random letters, so it is read from the output and then compared with what
  // the fixture saw. The optional "\r" allows for the terminal's line endings.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("✓ Created the project (zarnu-[a-z]{6})\r?\n")))
      << out;
  const std::string id = m[1];
  EXPECT_TRUE(has(out, "✓ Turned on the Gmail, Calendar, Drive and People APIs")) << out;
  EXPECT_TRUE(has(out, "✓ Google accepts the client")) << out;
  EXPECT_THAT(google_.Projects(), ElementsAre(id));
  EXPECT_EQ(google_.Services(id).size(), 4u);

  std::string form = StripEscapes(r.err);
  EXPECT_TRUE(has(form, "gcloud is signed in. Leave this blank to create a new project.")) << form;
  for (const char* page :
       {"auth/branding", "auth/audience", "auth/scopes", "auth/clients/create"}) {
    // Each console link must carry the new project's ID, or the user would set up whichever
    // project the console has open.
    EXPECT_TRUE(has(form, google_.ConsoleURL() + "/" + page + "?project=" + id)) << page << "\n"
                                                                                 << form;
  }
  // This is the complaint about the example.com ID that guideKeys types first.
  EXPECT_TRUE(has(form, "* a client ID ends in .apps.googleusercontent.com")) << form;
  EXPECT_TRUE(has(form, "Next")) << form;
  // The secret was typed into this form, so finding it here would mean that the field echoes its
  // input.
  EXPECT_FALSE(has(form, kSecret)) << "the secret was shown";
  // A single check shows that the ID with the wrong suffix was turned down without asking Google.
  EXPECT_THAT(redirects(), ElementsAre(kRedirect));
  EXPECT_EQ(testutil::ReadTestFile(file_), std::string(kEnv) + "GOOGLE_CLIENT_ID=" + kClient +
                                               "\nGOOGLE_CLIENT_SECRET=" + kSecret + "\n");
  EXPECT_THAT(google_.Problems(), IsEmpty());
}

TEST_F(ConnectGoogle, GcloudWithAGivenProjectAsksNoProject) {
  testutil::WriteFakeGcloud(bin_, Gcloud::SignedIn, kToken);
  // The project has to exist beforehand, as this run may not create one.
  google_.AddProject("p-existing");
  Pty pty;
  // There is one entry fewer than in the test above, because --project removes the project
  // question. An extra Enter here would be taken by the first note.
  ZarnuRun r = asking(guided("p-existing"), pty, {guideKeys("\r")});
  std::string out = StripEscapes(pty.Close());
  ASSERT_EQ(r.exitStatus, 0) << out << r.err;
  EXPECT_FALSE(has(out, "Created the project")) << out;
  EXPECT_TRUE(has(out, "✓ Turned on the Gmail, Calendar, Drive and People APIs")) << out;
  // The list still holds just the project added above, so nothing was created beside it.
  EXPECT_THAT(google_.Projects(), ElementsAre("p-existing"));
  EXPECT_THAT(google_.Services("p-existing"),
              ElementsAre("gmail.googleapis.com", "calendar-json.googleapis.com",
                          "drive.googleapis.com", "people.googleapis.com"));
  std::string form = StripEscapes(r.err);
  EXPECT_FALSE(has(form, "Project ID")) << form;
  EXPECT_TRUE(has(form, "/auth/clients/create?project=p-existing")) << form;
  EXPECT_THAT(google_.Problems(), IsEmpty());
}

// Three states lead to the same manual guide: no gcloud at all, one that fails and one that prints
// nothing. The last case also uses plain prompts in place of drawn forms.
TEST_F(ConnectGoogle, WithoutGcloudNamesTheConsolePages) {
  struct Case {
    std::string name;
    std::optional<Gcloud> gcloud;
    bool accessible;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"signed out", Gcloud::Fails, false},
      {"prints nothing, plain prompts", Gcloud::Silent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // bin_ is shared by the cases, so the fake left by the previous one has to go. Removing a file
    // that does not exist is no error.
    fs::remove(bin_ / "gcloud");
    if (c.gcloud) testutil::WriteFakeGcloud(bin_, *c.gcloud);
    // The previous case has stored a client in this file, so it is reset to the baseline.
    testutil::WriteTestFile(file_, kEnv);
    // Drawn forms take "\r" as Enter, while the plain prompts read up to "\n".
    const std::string enter = c.accessible ? "\n" : "\r";
    Strings args = guided("");
    // The flag belongs to the whole program, so it goes before the command name.
    if (c.accessible) args.insert(args.begin(), "--accessible");
    Pty pty;
    // The bare Enter comes first to prove that a blank project is refused when gcloud cannot
    // create one. The blanks around my-proj must be trimmed, as the links checked below contain
    // project=my-proj.
    ZarnuRun r = asking(args, pty, {enter + "  my-proj " + enter, guideKeys(enter)});
    // The terminal's line discipline may turn "\n" into "\n".
    std::string out = StripEscapes(pty.Close());
    // Without carriage returns the multi-line text expected below can be written with plain
    // newlines.
    std::erase(out, '\r');
    ASSERT_EQ(r.exitStatus, 0) << out << r.err;
    const std::string console = google_.ConsoleURL();
    EXPECT_TRUE(has(out, "Create a Google Cloud project, or pick one: " + console +
                             "/projectcreate\n"
                             "Then turn on these APIs in it: gmail.googleapis.com, "
                             "calendar-json.googleapis.com, drive.googleapis.com, "
                             "people.googleapis.com\n"
                             "  " +
                             console + "/apis/library/gmail.googleapis.com\n  " + console +
                             "/apis/library/calendar-json.googleapis.com\n  " + console +
                             "/apis/library/drive.googleapis.com\n  " + console +
                             "/apis/library/people.googleapis.com\n"))
        << out;
    std::string form = StripEscapes(r.err);
    EXPECT_TRUE(has(form, "enter the project ID")) << form;
    EXPECT_TRUE(has(form, "/auth/branding?project=my-proj")) << form;
    EXPECT_FALSE(has(form, kSecret)) << "the secret was shown";
    // The questions come in this order.
    size_t at = 0;
    // Each search starts where the last title was found, so a title that appears only earlier
    // counts as missing. After a miss the position stays put and the remaining titles are still
    // checked.
    for (const char* title : {"Project ID", "1. Branding", "2. Audience", "3. Data access",
                              "4. Client", "Client ID", "Client secret"}) {
      size_t next = form.find(title, at);
      EXPECT_NE(next, std::string::npos) << title << "\n" << form;
      if (next != std::string::npos) at = next;
    }
    // Plain prompts leave a linear transcript, so a whole stretch can be compared at once. It
    // includes the refused blank project and the complaint about the first client ID. The drawn
    // forms are checked by fragments only.
    if (c.accessible) {
      EXPECT_TRUE(has(form,
                      "Project ID\nAnswer: enter the project ID\nAnswer: \n"
                      "1. Branding\nOpen " +
                          console +
                          "/auth/branding?project=my-proj\n"
                          "Set the app name (Zarnu) and a support email.\n"
                          "Next (press Enter): \n"
                          "2. Audience\nOpen " +
                          console +
                          "/auth/audience?project=my-proj\n\n"
                          "With Google Workspace, choose Internal: only your organisation's "
                          "members can connect, and Gmail and Drive scopes may need your "
                          "Workspace admin's approval.\n\n"
                          "Otherwise choose External, then Publish app. People then see "
                          "Google's \"unverified app\" screen before they consent, and the "
                          "project can sign up at most 100 new users over its lifetime. Leave "
                          "Testing alone: its tokens expire after 7 days.\n"
                          "Next (press Enter): \n"
                          "3. Data access\nOpen " +
                          console +
                          "/auth/scopes?project=my-proj\nAdd these scopes:\n"
                          "https://www.googleapis.com/auth/gmail.modify\n"
                          "https://www.googleapis.com/auth/gmail.send\n"
                          "https://www.googleapis.com/auth/calendar\n"
                          "https://www.googleapis.com/auth/drive\n"
                          "https://www.googleapis.com/auth/contacts\n"
                          "Next (press Enter): \n"
                          "4. Client\nOpen " +
                          console +
                          "/auth/clients/create?project=my-proj\n"
                          "Choose Web application and add this authorised redirect URI:\n" +
                          kRedirect +
                          "\nNext (press Enter): \n"
                          "Client ID\nAnswer: a client ID ends in .apps.googleusercontent.com\n"))
          << form;
    }
    // Nothing was created or turned on: only the client check reached Google.
    for (const auto& req : google_.Requests()) EXPECT_EQ(req.path, "/oauth/token");
  }
  // google_ spans all three cases, so this holds for them together.
  EXPECT_THAT(google_.Projects(), IsEmpty());
  EXPECT_THAT(google_.Problems(), IsEmpty());
}

TEST_F(ConnectGoogle, HelpListsTheFlags) {
  ZarnuRun r = run({"connect", "google", "--help"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Help may wrap a description across lines, so it is flattened before whole phrases are looked
  // up.
  std::string help = flat(r.out);
  EXPECT_TRUE(has(help, "Create the Google OAuth client and store it")) << help;
  for (const char* text :
       {"--client-id", "an existing client ID, skipping the guided steps", "--client-secret",
        "the secret for --client-id", "--project", "the Google Cloud project to use", "--env-file",
        "away from the server: the deployment's environment file", "--version",
        "with --env-file: the release the deployment runs", "--yes", "go ahead without asking"}) {
    EXPECT_TRUE(has(help, text)) << text << "\n" << help;
  }
}

}  // namespace
}  // namespace zarnu::cmd
