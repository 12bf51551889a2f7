/*
 * Supports tests that drive the setup command against a real Docker engine and a registry started
 * for the test. Text helpers turn raw terminal output into something that can be searched, and a
 * background thread types answers into a pseudo-terminal as the matching questions appear. The
 * fixture first brings up the registry, the published releases, a loopback address and a port. Its
 * helpers then run the tool with that environment and read back what it left: containers, volumes,
 * files, state and env file.
 */
#include "cmd/zarnu/setup_testing.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <regex>

#include "internal/base/text.h"
#include "internal/testutil/install_fixture.h"

namespace zarnu::cmd::setuptest {

namespace fs = std::filesystem;

// Carriage returns go as well as escapes, since a terminal ends lines with "\r\n" and a search for
// text containing "\n" would otherwise miss.
std::string Plain(const std::string& text) {
  std::string out = testutil::StripEscapes(text);
  std::erase(out, '\r');
  return out;
}

// Undoes line wrapping so a sentence can be matched whatever the terminal width: "Pick a\r\n
// port" becomes "Pick a port". Blank lines vanish, but runs of spaces inside a line stay.
std::string Flat(const std::string& text) {
  std::vector<std::string> words;
  for (const auto& line : base::Split(Plain(text), "\n")) {
    auto t = base::TrimSpace(line);
    if (!t.empty()) words.emplace_back(t);
  }
  return base::Join(words, " ");
}

// Records the test failure itself, naming the first part not found, so a caller needs the result
// only to decide whether to go on. An empty list passes.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) {
      ADD_FAILURE() << "missing, or out of order: " << part;
      return false;
    }
    // Matches can't overlap, and a part listed twice must occur twice: "aba" holds "ab" but then
    // not "ba".
    at += part.size();
  }
  return true;
}

// Typing starts at construction, on a thread of its own. The answers are moved into the thread,
// but the terminal is held by reference and must outlive this object.
Typist::Typist(testutil::Pty& pty, std::vector<Answer> answers)
    : thread_([&pty, answers = std::move(answers)] {
        using clock = std::chrono::steady_clock;
        // Waits until the keys typed last have been read: seen waiting and gone, or never seen
        // in half a second (read at once). A form reads ahead, so keys typed before the next
        // question would go to the one before.
        auto read = [&pty]() -> bool {
          auto typed = clock::now();
          bool seen = false;
          for (;;) {
            int waiting = 0;
            // If the queue can't be queried, the keys count as read and typing goes on.
            if (::ioctl(pty.fd(), FIONREAD, &waiting) != 0) return true;
            if (waiting > 0) {
              seen = true;
            } else if (seen || clock::now() - typed > std::chrono::milliseconds(500)) {
              return true;
            }
            if (clock::now() - typed > std::chrono::seconds(10)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        };
        size_t shown = 0;  // how much of the output the answers so far waited for
        for (size_t i = 0; i < answers.size(); ++i) {
          // Nothing has been typed before the first answer, so there is nothing to wait for.
          if (i > 0 && !read()) {
            ADD_FAILURE() << "answer " << i - 1 << " was not read";
            // Ctrl-C, so that the program is interrupted rather than left waiting for answers that
            // will no longer come.
            pty.Type("\x03");
            return;
          }
          const Answer& a = answers[i];
          // An answer with no text to wait for is typed as soon as the previous keys have been
          // read.
          if (!a.after.empty()) {
            auto start = clock::now();
            for (;;) {
              std::string out = Plain(pty.Output());
              auto at = out.find(a.after, shown);
              if (at != std::string::npos) {
                // Moving past the match makes a repeated question need a fresh occurrence: a
                // 5-character text found at 40 makes the next search start at 45. The offset
                // counts characters of the plain text, not of the raw output.
                shown = at + a.after.size();
                break;
              }
              if (clock::now() - start > std::chrono::minutes(5)) {
                ADD_FAILURE() << "answer " << i << " waited in vain for " << a.after;
                pty.Type("\x03");
                return;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
          pty.Type(a.keys);
        }
      }) {}

// Blocks until the last answer is typed or a wait gives up, so the thread can't outlive the
// terminal it refers to.
Typist::~Typist() { thread_.join(); }

void SetupTest::SetUp() {
  DockerTest::SetUp();
  // A skip or fatal failure in the base only returns from the base's own function, so it has to be
  // checked here before the engine is used.
  if (IsSkipped() || HasFatalFailure()) return;
  if (!testutil::NeedRoot()) GTEST_SKIP();
  auto reg = testutil::RegistryServer::Start();
  ASSERT_TRUE(reg) << reg.error().message();
  registry_ = std::move(*reg);
  // The registry must be in place before anything is published, because both publishing helpers
  // dereference it.
  repo_ = updater::TestRepository(*registry_);
  // A fatal assertion inside the helper ends only the helper; this wrapper makes it end the set-up
  // too.
  ASSERT_NO_FATAL_FAILURE(Publish({.Version = "1.4.0"}, "0.1.0"));
  // Newer, but not for this tool: setup passes it over.
  ASSERT_NO_FATAL_FAILURE(PublishTag("1.5.0", "9.0.0"));
  auto address = testutil::LoopbackNetwork(engine());
  ASSERT_TRUE(address) << address.error().message();
  loopback_ = *address;
  auto port = testutil::FreePort();
  ASSERT_TRUE(port) << port.error().message();
  port_ = *port;
  fs::create_directories(etc_);
  fs::create_directories(bin_);
}

// The site lists the version only after its image is pushed; a failed push returns first.
void SetupTest::Publish(const updater::TestRelease& release, const std::string& minCli) {
  auto pushed = updater::PushRelease(engine(), *registry_, release);
  ASSERT_TRUE(pushed) << pushed.error().message();
  site_.PublishApp(release.Version, minCli, "Release " + release.Version + ".");
}

void SetupTest::PublishTag(const std::string& version, const std::string& minCli) {
  // The source image is the same whatever the version, so a tag such as 1.5.0 carries the image
  // named for 1.4.0 and no further release is built.
  auto pushed = testutil::PushImage(engine(), registry_->Address(), "zarnu-test/release-1.4.0:app",
                                    "zarnu/suite:" + version);
  ASSERT_TRUE(pushed) << pushed.error().message();
  ASSERT_TRUE(testutil::RunDocker(engine(), {"rmi", *pushed}));
  site_.PublishApp(version, minCli, "Release " + version + ".");
}

// PATH names only the fixture's own folder, so a test decides which programs are found there. The
// caller's entries come last.
std::vector<std::string> SetupTest::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = engine().Env();
  env.push_back("ZARNU_IMAGE_REPOSITORY=" + repo_);
  env.push_back("PATH=" + bin_.string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

testutil::ZarnuRun SetupTest::Run(const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra,
                                  std::vector<testutil::SignalAt> signals) {
  return testutil::RunZarnu(
      {.args = args, .env = Env(extra), .etcZarnu = etc_, .signals = std::move(signals)});
}

// A failed command is recorded without ending the test and gives an empty string, the same as a
// command that prints nothing.
std::string SetupTest::Docker(const std::vector<std::string>& args) {
  auto out = testutil::RunDocker(engine(), args);
  EXPECT_TRUE(out) << out.error().message();
  return out ? std::string(base::TrimSpace(*out)) : "";
}

std::map<std::string, std::string> SetupTest::Containers() {
  return testutil::ManagedContainers(engine());
}

// One name per line, or empty when there are none. Docker's name filter matches any part of a
// name.
std::string SetupTest::Volumes() {
  return Docker({"volume", "ls", "-q", "--filter", "name=zarnu-"});
}

// Maps each path relative to the folder to its contents, so two snapshots can be compared
// directly. Empty folders leave no entry, and a missing folder throws.
std::map<std::string, std::string> SetupTest::Files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.path().filename() == "zarnu.lock") continue;
    out[fs::relative(e.path(), folder).string()] = testutil::ReadTestFile(e.path());
  }
  return out;
}

// On failure a default state is returned after the failure is recorded, so later checks still run,
// but on empty values.
state::State SetupTest::LoadState(const fs::path& dir) {
  auto st = state::Load(dir);
  EXPECT_TRUE(st) << st.error().message();
  return st ? *st : state::State{};
}

envfile::File SetupTest::ReadEnv(const fs::path& dir) {
  auto f = envfile::Read(dir / ".env");
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : envfile::File{};
}

// Returns the path of the public half: "a" gives "a.pub" beside the key "a" in the temporary
// folder. The path comes back even if the command failed.
fs::path SetupTest::Keygen(const std::string& name) {
  auto r = testutil::RunZarnu({.args = {"keygen", "--out", (tmp_ / name).string()}});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  return tmp_ / (name + ".pub");
}

}  // namespace zarnu::cmd::setuptest
