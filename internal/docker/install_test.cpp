// The installation of Docker Engine from Docker's apt repository, on a temporary root with fake
// apt-get, dpkg and systemctl (fake_system_testing.h) and Docker's key served by the HTTP
// fixture: the order of its steps, a rerun, and the systems it leaves alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/docker/detail.h"
#include "internal/docker/docker.h"
#include "internal/docker/fake_system_testing.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::docker {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
using testutil::HTTPFixture;

// Builds the line expected from FakeMachine::Calls for one command. The two flags tell whether the
// key file and the source file were already there when the command ran, so a comparison of the
// whole list checks the order of file writes against commands as well as the commands themselves.
std::string call(const std::string& line, bool key, bool sources) {
  return fmt::format("{} [DEBIAN_FRONTEND=noninteractive stdin=/dev/null key={} sources={}]", line,
                     key ? "yes" : "no", sources ? "yes" : "no");
}

// The link comes from the settings, so a changed guide address does not have to be repeated in the
// tests.
std::string unsupportedMessage() {
  return "Install Docker Engine first: " + settings::DockerInstallGuideURL();
}

// Captures the process log while it lives.
class LogCapture {
 public:
  // The log holds a pointer to out_, not a copy. The destructor's body runs before members are
  // destroyed, so the log lets go of the stream while it still exists. The output belongs to the
  // whole process, so two captures must not overlap.
  LogCapture() { base::SetLogOutput(&out_); }
  ~LogCapture() { base::SetLogOutput(nullptr); }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// readOSRelease only reports what the file says. An unknown ID, a capital letter or a missing
// codename is no error here; Install turns those down later. For ubuntu a non-empty
// UBUNTU_CODENAME goes before VERSION_CODENAME, so the first row gives noble and not jammy, while
// debian uses VERSION_CODENAME even with the other one present.
TEST(DockerReadOSRelease, TakesTheDistributionAndItsCodename) {
  struct Case {
    const char* name;
    const char* file;
    const char* id;
    const char* codename;
  } cases[] = {
      {"ubuntu in double quotes with both codenames",
       "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nID=\"ubuntu\"\nID_LIKE=debian\n"
       "VERSION_CODENAME=\"jammy\"\nUBUNTU_CODENAME=\"noble\"\n",
       "ubuntu", "noble"},
      {"ubuntu with an empty UBUNTU_CODENAME",
       "ID=ubuntu\nVERSION_CODENAME=jammy\nUBUNTU_CODENAME=\n", "ubuntu", "jammy"},
      {"ubuntu without UBUNTU_CODENAME", "ID=ubuntu\nVERSION_CODENAME=jammy\n", "ubuntu", "jammy"},
      {"debian takes no UBUNTU_CODENAME",
       "ID=debian\nVERSION_CODENAME=bookworm\nUBUNTU_CODENAME=noble\n", "debian", "bookworm"},
      {"single quotes, and every quote at both ends goes",
       "ID='debian'\nVERSION_CODENAME=\"'bookworm'\"\n", "debian", "bookworm"},
      {"a later line wins", "ID=fedora\nVERSION_CODENAME=x\nID=debian\nVERSION_CODENAME=trixie\n",
       "debian", "trixie"},
      {"lines without = are skipped, the key is taken as it stands",
       "# a comment\n\nID\n ID=fedora\nID=debian\nVERSION_CODENAME=bookworm\n", "debian",
       "bookworm"},
      {"split at the first =", "ID=debian\nVERSION_CODENAME=book=worm\n", "debian", "book=worm"},
      {"CRLF line ends and no final newline", "ID=ubuntu\r\nUBUNTU_CODENAME=noble\r\nX=1", "ubuntu",
       "noble"},
      {"the ID keeps its case", "ID=Debian\nVERSION_CODENAME=bookworm\n", "Debian", "bookworm"},
      {"no codename", "ID=debian\nVERSION_ID=\"12\"\n", "debian", ""},
  };
  testutil::TempDir dir;
  // Each row overwrites the same file. In the quotes row the value "'bookworm'" loses both its
  // double and its single quotes, and in the row with two = signs only the first one splits, which
  // leaves book=worm as the codename.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteTestFile(dir / "os-release", c.file);
    auto r = readOSRelease(dir / "os-release");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->codename, c.codename);
  }
}

// The error keeps its kind, so a caller can test for ErrNotExist, and its text names the full path
// that was opened.
TEST(DockerReadOSRelease, AMissingFileFails) {
  testutil::TempDir dir;
  auto r = readOSRelease(dir / "os-release");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  EXPECT_EQ(r.error().message(),
            "open " + (dir / "os-release").string() + ": No such file or directory");
}

// Standard output and standard error come back as one text, with line ends untouched; trimming is
// left to the caller. The expected call also pins the environment: a noninteractive frontend and
// /dev/null as input, so that a package's question cannot hold up the installation.
TEST(DockerRun, ReturnsTheOutputWithTheInstallersEnvironment) {
  FakeMachine m;
  m.Script("dpkg", "echo amd64; echo warning >&2");
  auto out = run(Context::Background(), "dpkg", {"--print-architecture"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "amd64\nwarning\n");
  EXPECT_EQ(m.Calls(), std::vector<std::string>{call("dpkg --print-architecture", false, false)});
}

// The error carries the output twice, in two forms. The message drops the line breaks at the end
// so that it can be printed as it is, while ExitError keeps the raw text. The script's bare echo
// adds an empty line to make the difference visible: the raw output ends in two line breaks, the
// message in none.
TEST(DockerRun, AFailureNamesTheCommandItsStatusAndItsOutput) {
  FakeMachine m;
  m.Script("apt-get",
           "echo 'Reading package lists...'; echo 'E: Unable to lock directory' >&2; "
           "echo; exit 100");
  auto out = run(Context::Background(), "apt-get", {"install", "-y", "ca-certificates"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "apt-get install -y ca-certificates: exit status 100\n"
            "Reading package lists...\nE: Unable to lock directory");
  // The exit error sits inside the error that names the command, so it has to be searched for and
  // cannot be taken from the outside.
  const auto* exit = out.error().Find<base::ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 100);
  EXPECT_EQ(exit->output, "Reading package lists...\nE: Unable to lock directory\n\n");
}

// The message has the same shape as after an exit status: command, cause, line break, output. A
// program that never started has no output, so the line break is left at the end.
TEST(DockerRun, AProgramThatCannotStartIsNamed) {
  FakeMachine m;
  auto out = run(Context::Background(), "no-such-program", {"--flag"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "no-such-program --flag: exec: \"no-such-program\": executable file not found in "
            "$PATH\n");
}

// The limit is inclusive: 1048576 bytes pass and 1048577 fail. Both sizes are sent whole and in
// chunks, because a chunked answer announces no length and its size shows only while the body is
// being read.
TEST(DockerDownload, TakesAKeyOfUpToOneMebibyte) {
  struct Case {
    const char* name;
    HTTPFixture::Response response;
    bool ok;
  };
  // The second chunk takes the rest of the division, so an odd size is not rounded down: 1048577
  // becomes 524288 and 524289 bytes. With two equal halves the row for one byte too many would
  // stay within the limit.
  auto chunked = [](size_t size) {
    HTTPFixture::Response r;
    r.chunks = {std::string(size / 2, 'a'), std::string(size - size / 2, 'b')};
    return r;
  };
  std::vector<Case> cases = {
      {"exactly 1 MiB", HTTPFixture::Response::Text(200, std::string(kMaxKeySize, 'k')), true},
      {"exactly 1 MiB, chunked", chunked(kMaxKeySize), true},
      {"one byte more", HTTPFixture::Response::Text(200, std::string(kMaxKeySize + 1, 'k')), false},
      {"one byte more, chunked", chunked(kMaxKeySize + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    server.Enqueue(c.response);
    testutil::TempDir dir;
    // An earlier key is in place so that a refused download can be seen to leave it alone, and an
    // accepted one to replace it.
    testutil::WriteTestFile(dir / "docker.asc", "old key\n");
    auto r = download(Context::Background(), server.URL("/linux/debian/gpg"), dir / "docker.asc");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(fs::file_size(dir / "docker.asc"), kMaxKeySize);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(http::ErrBodyTooLarge));
      EXPECT_EQ(r.error().message(),
                "GET " + server.URL("/linux/debian/gpg") + ": response body exceeds 1048576 bytes");
      // Nothing is cut short into the file.
      EXPECT_EQ(testutil::ReadTestFile(dir / "docker.asc"), "old key\n");
    }
  }
}

// The first request is answered directly. The second is redirected to /elsewhere and fails there,
// which shows that download follows redirects and judges the final status.
TEST(DockerDownload, SendsAPlainGetAndRefusesAnotherStatus) {
  HTTPFixture server;
  // The two queued answers go to the first two requests. The request that follows the redirect
  // finds the queue used up and reaches the handler.
  server.Enqueue(HTTPFixture::Response::Text(200, "key\n"));
  server.Enqueue(HTTPFixture::Response::Redirect(302, "/elsewhere"));
  server.Handle("GET", "/elsewhere",
                [](const auto&) { return HTTPFixture::Response::Text(403, "denied"); });
  testutil::TempDir dir;
  auto ok = download(Context::Background(), server.URL("/linux/ubuntu/gpg"), dir / "docker.asc");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(testutil::ReadTestFile(dir / "docker.asc"), "key\n");
  // apt reads keyrings as an unprivileged user, so the key must be readable by everyone.
  EXPECT_EQ(testutil::FileMode(dir / "docker.asc"), 0644u);

  auto denied = download(Context::Background(), server.URL("/linux/ubuntu/gpg"), dir / "new.asc");
  ASSERT_FALSE(denied);
  // The error names the address that was asked for, not the one the redirect led to, together with
  // the status of the last answer.
  EXPECT_EQ(denied.error().message(), "GET " + server.URL("/linux/ubuntu/gpg") + ": HTTP 403");
  // A refused answer creates no file, so its text "denied" cannot end up as a key.
  EXPECT_FALSE(fs::exists(dir / "new.asc"));

  auto reqs = server.Requests();
  // One request for the first download and two for the second, the redirect being followed.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/linux/ubuntu/gpg");
  EXPECT_FALSE(reqs[0].Header("User-Agent"));
  EXPECT_EQ(reqs[0].body, "");
}

// Runs the whole installation for both supported systems and checks what it leaves behind: the
// commands in order, both files with their modes, the log line and the single request for the key.
TEST(DockerInstall, InstallsFromDockersRepositoryInOrder) {
  struct Case {
    const char* name;
    const char* os_release;
    const char* arch_output;
    // Only the tail is in the table, because the base address belongs to the fixture of the
    // FakeMachine that the loop creates for each row.
    std::string source;  // the source file, after "Types: deb\nURIs: <base>"
    const char* log;
  } cases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_CODENAME=bookworm\n",
       "amd64\n",
       "/debian\nSuites: bookworm\nComponents: stable\nArchitectures: amd64\n"
       "Signed-By: /etc/apt/keyrings/docker.asc\n",
       "[docker] installing Docker Engine from Docker's apt repository for debian bookworm\n"},
      {"ubuntu", "ID=\"ubuntu\"\nVERSION_CODENAME=jammy\nUBUNTU_CODENAME=noble\n", " \tarm64 \n\n",
       "/ubuntu\nSuites: noble\nComponents: stable\nArchitectures: arm64\n"
       "Signed-By: /etc/apt/keyrings/docker.asc\n",
       "[docker] installing Docker Engine from Docker's apt repository for ubuntu noble\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.WriteOSRelease(c.os_release);
    // In the ubuntu row dpkg prints arm64 between blanks, a tab and empty lines. The source file
    // must still get the bare word, since stray line breaks would cut its stanza short.
    m.Script("dpkg", fmt::format("printf '{}'", c.arch_output));
    LogCapture log;

    auto r = Install(Context::Background(), m.system());
    ASSERT_TRUE(r) << r.error().message();

    // The flags show when the files appear. ca-certificates comes before the key, which is fetched
    // over HTTPS from the real repository; the key is there when dpkg runs; the source file needs
    // dpkg's answer and so follows it. The second update sees both files and makes the docker
    // packages known to apt, without which the next install could not find them. The service is
    // enabled last, once its package is installed.
    EXPECT_EQ(m.Calls(),
              (std::vector<std::string>{
                  call("apt-get update", false, false),
                  call("apt-get install -y ca-certificates", false, false),
                  call("dpkg --print-architecture", true, false),
                  call("apt-get update", true, true),
                  call("apt-get install -y docker-ce docker-ce-cli containerd.io", true, true),
                  call("systemctl enable --now docker", true, true),
              }));
    // The file is written below the temporary root, but its Signed-By line names the plain /etc
    // path, as apt on the installed system has to read it.
    fs::path source = m.root() / "etc/apt/sources.list.d/docker.sources";
    EXPECT_EQ(testutil::ReadTestFile(source), "Types: deb\nURIs: " + m.PackageBaseURL() + c.source);
    EXPECT_EQ(testutil::FileMode(source), 0644u);
    fs::path key = m.root() / "etc/apt/keyrings/docker.asc";
    EXPECT_EQ(testutil::ReadTestFile(key), FakeMachine::kKey);
    EXPECT_EQ(testutil::FileMode(key), 0644u);
    // The installer creates this folder itself. It needs the execute bit for everyone, or apt's
    // unprivileged user could not reach the key inside.
    EXPECT_EQ(testutil::FileMode(m.root() / "etc/apt/keyrings"), 0755u);
    EXPECT_EQ(log.str(), c.log);
    auto reqs = m.site().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The ID from os-release is part of the path, so each system fetches the key of its own
    // repository.
    EXPECT_EQ(reqs[0].path, std::string("/linux/") + c.name + "/gpg");
  }
}

// Both old files are 5000 bytes long, longer than what replaces them. A write that did not cut the
// file to its new length would leave a tail of x or # behind and fail the comparison.
TEST(DockerInstall, ARerunOverwritesBothFiles) {
  FakeMachine m;
  m.WriteOSRelease("ID=debian\nVERSION_CODENAME=bookworm\n");
  testutil::WriteTestFile(m.root() / "etc/apt/keyrings/docker.asc", std::string(5000, 'x'));
  testutil::WriteTestFile(m.root() / "etc/apt/sources.list.d/docker.sources",
                          std::string(5000, '#'));
  auto r = Install(Context::Background(), m.system());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testutil::ReadTestFile(m.root() / "etc/apt/keyrings/docker.asc"), FakeMachine::kKey);
  EXPECT_EQ(testutil::ReadTestFile(m.root() / "etc/apt/sources.list.d/docker.sources"),
            "Types: deb\nURIs: " + m.PackageBaseURL() +
                "/debian\nSuites: bookworm\nComponents: stable\nArchitectures: amd64\n"
                "Signed-By: /etc/apt/keyrings/docker.asc\n");
}

// Only the exact IDs debian and ubuntu are accepted. ID_LIKE does not count, so linuxmint is
// refused although it names both and has a usable codename. The refusal comes before the first
// command, request, file and log line.
TEST(DockerInstall, AnUnsupportedSystemIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::optional<std::string> os_release;  // nullopt: no file
    bool as_folder = false;
  } cases[] = {
      {"no os-release", std::nullopt},
      {"os-release is a folder", std::nullopt, true},
      {"Debian with a capital D", "ID=Debian\nVERSION_CODENAME=bookworm\n"},
      {"another distribution", "ID=fedora\nVERSION_CODENAME=x\n"},
      {"a derivative", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nUBUNTU_CODENAME=noble\n"},
      {"no ID", "VERSION_CODENAME=bookworm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    if (c.os_release) m.WriteOSRelease(*c.os_release);
    // Reading a folder fails with another error than a missing file does, yet the answer has to be
    // the same ErrUnsupported.
    if (c.as_folder) fs::create_directories(m.root() / "etc/os-release");
    LogCapture log;
    auto r = Install(Context::Background(), m.system());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnsupported));
    EXPECT_EQ(r.error().message(), unsupportedMessage());
    EXPECT_TRUE(m.Calls().empty());
    EXPECT_EQ(m.site().RequestCount(), 0u);
    EXPECT_FALSE(fs::exists(m.root() / "etc/apt/keyrings"));
    // The fake root comes with this folder, so it is checked for being empty; the keyrings folder
    // above must not exist at all.
    EXPECT_TRUE(fs::is_empty(m.root() / "etc/apt/sources.list.d"));
    EXPECT_EQ(log.str(), "");
  }
}

// The distribution is supported, but without a codename there is nothing to put in the Suites line
// of the source file. The error is still ErrUnsupported and puts the reason before the usual hint.
// It names /etc/os-release without the temporary root.
TEST(DockerInstall, ADebianWithoutCodenameFailsBeforeAnyCommand) {
  FakeMachine m;
  m.WriteOSRelease("PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n");
  auto r = Install(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsupported));
  EXPECT_EQ(r.error().message(),
            "/etc/os-release names no release codename. " + unsupportedMessage());
  EXPECT_TRUE(m.Calls().empty());
  EXPECT_FALSE(fs::exists(m.root() / "etc/apt/keyrings"));
}

TEST(DockerInstall, AFailingAptGetUpdateReportsItsOutput) {
  FakeMachine m;
  m.WriteOSRelease("ID=debian\nVERSION_CODENAME=bookworm\n");
  // Only the call whose whole argument list is "update" fails. The installation ends right there,
  // so the log of calls holds this one command.
  m.Script("apt-get",
           "if [ \"$*\" = update ]; then echo 'Err:1 http://deb.example bookworm InRelease'; "
           "echo 'E: Failed to fetch' >&2; exit 100; fi");
  auto r = Install(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "apt-get update: exit status 100\n"
            "Err:1 http://deb.example bookworm InRelease\nE: Failed to fetch");
  EXPECT_EQ(m.Calls(), std::vector<std::string>{call("apt-get update", false, false)});
}

TEST(DockerInstall, AKeyAnswerOtherThan200WritesNoSource) {
  FakeMachine m;
  m.WriteOSRelease("ID=ubuntu\nVERSION_CODENAME=noble\n");
  // Takes the place of the key that FakeMachine serves by default.
  m.site().Handle("GET", "/linux/ubuntu/gpg",
                  [](const auto&) { return HTTPFixture::Response::Text(404, "no such key"); });
  auto r = Install(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + m.PackageBaseURL() + "/ubuntu/gpg: HTTP 404");
  // Both commands that prepare the download have run, and nothing after it. A source file without
  // its key would make later apt-get updates fail on the repository, so neither file may be there.
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{
                           call("apt-get update", false, false),
                           call("apt-get install -y ca-certificates", false, false),
                       }));
  EXPECT_TRUE(fs::is_empty(m.root() / "etc/apt/sources.list.d"));
  EXPECT_FALSE(fs::exists(m.root() / "etc/apt/keyrings/docker.asc"));
}

// The same limit as in the download test, seen through Install: the error passes through
// unchanged, and neither the key nor the source is written.
TEST(DockerInstall, AnOversizedKeyFailsInsteadOfBeingCut) {
  FakeMachine m;
  m.WriteOSRelease("ID=debian\nVERSION_CODENAME=bookworm\n");
  m.site().Handle("GET", "/linux/debian/gpg", [](const auto&) {
    return HTTPFixture::Response::Text(200, std::string(kMaxKeySize + 1, 'k'));
  });
  auto r = Install(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::ErrBodyTooLarge));
  EXPECT_EQ(r.error().message(),
            "GET " + m.PackageBaseURL() + "/debian/gpg: response body exceeds 1048576 bytes");
  // The update and the installation of ca-certificates, which come before the download.
  EXPECT_EQ(m.Calls().size(), 2u);
  EXPECT_FALSE(fs::exists(m.root() / "etc/apt/keyrings/docker.asc"));
  EXPECT_TRUE(fs::is_empty(m.root() / "etc/apt/sources.list.d"));
}

TEST(DockerInstall, ALaterFailureKeepsWhatTheEarlierStepsDid) {
  FakeMachine m;
  m.WriteOSRelease("ID=debian\nVERSION_CODENAME=bookworm\n");
  // The pattern matches the installation of the docker packages but not that of ca-certificates,
  // so the failure comes at the fifth command.
  m.Script("apt-get",
           "case \"$*\" in 'install -y docker-ce'*) echo 'E: Unable to locate package docker-ce'; "
           "exit 100;; esac");
  auto r = Install(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "apt-get install -y docker-ce docker-ce-cli containerd.io: exit status 100\n"
            "E: Unable to locate package docker-ce");
  auto calls = m.Calls();
  // Update, ca-certificates, dpkg, update and the failed install; systemctl is not reached.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back(),
            call("apt-get install -y docker-ce docker-ce-cli containerd.io", true, true));
  // Nothing is rolled back. The files can stay because a rerun overwrites both.
  EXPECT_TRUE(fs::exists(m.root() / "etc/apt/keyrings/docker.asc"));
  EXPECT_TRUE(fs::exists(m.root() / "etc/apt/sources.list.d/docker.sources"));
}

// Without the architecture the source file cannot be written, so it must be missing. By then the
// key has been downloaded, which is why only the sources folder is checked.
TEST(DockerInstall, AFailingDpkgEndsTheInstallation) {
  FakeMachine m;
  m.WriteOSRelease("ID=debian\nVERSION_CODENAME=bookworm\n");
  m.Script("dpkg", "echo 'dpkg: error: unknown option' >&2; exit 2");
  auto r = Install(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "dpkg --print-architecture: exit status 2\ndpkg: error: unknown option");
  EXPECT_TRUE(fs::is_empty(m.root() / "etc/apt/sources.list.d"));
}

}  // namespace
}  // namespace zarnu::docker
