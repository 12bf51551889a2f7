/*
 * Runs the release half of the gateways code against a local web server: choosing a version,
 * reading its checksum list, downloading and caching its files, and taking single files out of a
 * zip. A test puts answers on a fake site, the environment points the library at that site, and
 * the test then checks the bytes returned, the exact error text and often how many requests
 * arrived. The request counts matter as much as the results, because they show which checks happen
 * before a download and when the cache spares one. The site also inspects each request it serves
 * and reports breaches when it is destroyed. The checksum and zip tests call the library directly,
 * without a server.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/gateways/gateways.h"
#include "internal/settings/settings.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::gateways {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::HTTPFixture;
using testutil::ScopedEnv;
using testutil::TempDir;

// A release site: files by their exact path, every request checked as the site's server would
// see it from the tool, and hits counted per path.
class Site {
 public:
  // The handler is registered in the constructor body, when all members exist, because it uses the
  // mutex and maps declared after server_.
  explicit Site(HTTPFixture::Options o = {}) : server_(o) {
    server_.Handle("", "/", [this](const HTTPFixture::Request& r) {
      // The server answers while the test thread waits in a library call, so the maps are shared
      // between threads; Put and Hits take the same lock.
      std::lock_guard lock(mu_);
      // Breaches are collected instead of asserted here, so the request still gets its normal
      // answer and the destructor can list them together.
      if (r.method != "GET") problems_.push_back(r.method + " " + r.target);
      if (r.Header("User-Agent") != "zarnu/" + settings::Version()) {
        problems_.push_back(r.target + " without the tool's User-Agent");
      }
      // The admin client of the same library sends its token in this header; a release download
      // must not carry it to a file host.
      if (r.Header("Authorization")) problems_.push_back(r.target + " with credentials");
      // Counted before the lookup, so a request answered with 404 is a hit too.
      ++hits_[r.path];
      auto f = files_.find(r.path);
      return f != files_.end() ? f->second : HTTPFixture::Response::Text(404, "not found");
    });
  }
  // Each test has its own fixture object and thus its own Site, so a bad request fails the test
  // that made it.
  ~Site() { EXPECT_THAT(problems_, IsEmpty()); }

  void Put(const std::string& path, std::string body) {
    Put(path, HTTPFixture::Response::Text(200, std::move(body)));
  }
  void Put(const std::string& path, HTTPFixture::Response r) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer for the path; tests rely on this to change a file between two
    // calls.
    files_[path] = std::move(r);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was not requested gets a fresh entry of 0, so callers need no check for a
    // missing key.
    return hits_[path];
  }
  size_t Requests() { return server_.RequestCount(); }
  HTTPFixture& server() { return server_; }

 private:
  HTTPFixture server_;
  std::mutex mu_;
  std::map<std::string, HTTPFixture::Response> files_;
  std::map<std::string, int> hits_;
  std::vector<std::string> problems_;
};

// Member order matters: site_ comes first because base_ and raw_ take their addresses from the
// running server, and destruction in reverse order ends the environment overrides before the
// server goes away.
class ReleaseTest : public ::testing::Test {
 protected:
  // A release of gateway-ses holding one file, with its SHA256SUMS.
  void Publish(const std::string& version, const std::string& file, const std::string& data) {
    site_.Put(Folder(version) + file, data);
    // The wanted file stands on the second line with the "*" mark, so a lookup has to pass over
    // another name and strip the mark before it finds the sum.
    site_.Put(Folder(version) + "SHA256SUMS",
              base::SHA256Hex(data) + "  other.txt\n" + base::SHA256Hex(data) + " *" + file + "\n");
  }
  std::string Folder(const std::string& version) {
    // Takes the version without its "v" and adds it: "1.2.3" gives
    // "/releases/gateway-ses/v1.2.3/".
    return "/releases/gateway-ses/v" + version + "/";
  }

  Site site_;
  // With a trailing "/", which the addresses drop.
  ScopedEnv base_{"ZARNU_RELEASE_BASE_URL", site_.server().URL("/releases/")};
  ScopedEnv raw_{"ZARNU_SOURCE_RAW_URL", site_.server().URL("/raw")};
  Context ctx_ = Context::Background();
};

// Resolve trims the request and drops a single leading "v"; what is left must be three numbers, or
// empty to mean the newest. So "v" alone asks the site, while "vv1.2.3" loses one "v" and is
// refused as "v1.2.3", which is the spelling the error quotes.
TEST_F(ReleaseTest, ResolveAsksTheSiteOnlyForTheNewest) {
  site_.Put("/releases/gateway-ses/version.txt", "2.0.1\n");
  struct Case {
    std::string requested, want, error;
    int asked;  // requests of version.txt
  } cases[] = {
      {"v1.2.3", "1.2.3", "", 0},
      {" 1.2.3\n", "1.2.3", "", 0},
      {"", "2.0.1", "", 1},
      {"v", "2.0.1", "", 1},
      {"1.2", "", "--version \"1.2\" is not a release version such as 0.1.0", 0},
      {"vv1.2.3", "", "--version \"v1.2.3\" is not a release version such as 0.1.0", 0},
      {"1.2.3-rc1", "", "--version \"1.2.3-rc1\" is not a release version such as 0.1.0", 0},
      {"1.2.3.4", "", "--version \"1.2.3.4\" is not a release version such as 0.1.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // Hits add up over the cases, so each case compares the difference across its own call.
    int before = site_.Hits("/releases/gateway-ses/version.txt");
    auto v = Resolve(ctx_, "gateway-ses", c.requested);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
    EXPECT_EQ(site_.Hits("/releases/gateway-ses/version.txt") - before, c.asked);
  }
}

// Status 200 is the sole success: a 201 with a well-formed version in its body still fails. In the
// "long" case the first 1024 bytes are "1.2.3" and 1019 spaces, which trim to a version, whereas
// the full 2006 bytes would end in "x" and be refused.
TEST_F(ReleaseTest, LatestReadsVersionTxt) {
  std::string base = site_.server().URL("/releases");
  struct Case {
    std::string name;
    HTTPFixture::Response answer;
    std::string want, error;
  } cases[] = {
      {"newline", HTTPFixture::Response::Text(200, "1.2.3\n"), "1.2.3", ""},
      // Only the first KiB is read: the junk behind it never counts.
      {"long", HTTPFixture::Response::Text(200, "1.2.3" + std::string(2000, ' ') + "x"), "1.2.3",
       ""},
      {"word", HTTPFixture::Response::Text(200, "latest\n"), "",
       base + "/gateway-ses/version.txt names no release version: \"latest\""},
      {"missing", HTTPFixture::Response::Text(404, "not found"), "",
       "finding the newest gateway-ses release: GET " + base +
           "/gateway-ses/version.txt: HTTP 404"},
      {"created", HTTPFixture::Response::Text(201, "1.2.3"), "",
       "finding the newest gateway-ses release: GET " + base +
           "/gateway-ses/version.txt: HTTP 201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path gets a new answer each round, so Latest has to ask the site again on each
    // call; a remembered answer would fail the next case.
    site_.Put("/releases/gateway-ses/version.txt", c.answer);
    auto v = Latest(ctx_, "gateway-ses");
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// A line counts if it splits on white space into exactly two fields and the second, less one
// leading "*", equals the name with case respected. In "three fields" the "ee" line is passed over
// for its extra field, and "ff" is found despite its single space and missing newline.
TEST(Checksum, TakesTheFirstLineOfTwoFieldsNamingTheFile) {
  struct Case {
    std::string name, sums, file, want;
  } cases[] = {
      {"binary mark", "aa  *gateway-ses.zip\n", "gateway-ses.zip", "aa"},
      {"text mode", "bb  gateway-ses.zip\n", "gateway-ses.zip", "bb"},
      {"first wins", "cc  gateway-ses.zip\ndd  gateway-ses.zip\n", "gateway-ses.zip", "cc"},
      {"three fields", "ee  gateway-ses.zip x\nff gateway-ses.zip", "gateway-ses.zip", "ff"},
      {"crlf and tabs", "\t11\tgateway-ses.zip\r\n", "gateway-ses.zip", "11"},
      {"one mark only", "22  **gateway-ses.zip\n", "*gateway-ses.zip", "22"},
      {"exact name", "33  Gateway-SES.zip\n44  gateway-ses.zip.sig\n", "gateway-ses.zip", ""},
      {"empty", "", "gateway-ses.zip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum comes back as written, with no check of its length or digits, which is why two
    // characters are enough in these cases.
    auto sum = checksum(c.sums, c.file);
    if (!c.want.empty()) {
      ASSERT_TRUE(sum.ok()) << sum.error().message();
      EXPECT_EQ(*sum, c.want);
    } else {
      ASSERT_FALSE(sum.ok());
      EXPECT_EQ(sum.error().message(), "SHA256SUMS lists no " + c.file);
    }
  }
}

// Each call fetches SHA256SUMS first and hashes the cached file against its entry; the file itself
// is downloaded when that comparison fails. The three calls cover an empty cache, a good copy and
// a damaged one, with hit counts that run on from call to call.
TEST_F(ReleaseTest, ArtifactCachesAVerifiedFileAndFetchesItAgainWhenItChanged) {
  TempDir dir;
  std::string zip = "PK\x03\x04 release bytes";
  Publish("1.2.3", "gateway-ses.zip", zip);
  std::string sums = Folder("1.2.3") + "SHA256SUMS", file = Folder("1.2.3") + "gateway-ses.zip";
  auto cache = dir / "cache";
  // The version is a folder of its own, so files of the same name from different releases do not
  // overwrite each other.
  auto cached = cache / "gateways" / "gateway-ses" / "1.2.3" / "gateway-ses.zip";

  auto first = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", cache);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, zip);
  EXPECT_EQ(site_.Hits(sums), 1);
  EXPECT_EQ(site_.Hits(file), 1);
  EXPECT_EQ(testutil::ReadTestFile(cached), zip);
  EXPECT_EQ(testutil::FileMode(cached), 0600u);
  // Walks up through "1.2.3", "gateway-ses", "gateways" and "cache", the folders Artifact had to
  // create, and stops at the temporary folder, which existed before.
  for (auto p = cached.parent_path(); p != dir.path(); p = p.parent_path()) {
    EXPECT_EQ(testutil::FileMode(p), 0700u) << p;
  }

  // The second deploy asks only for the sums.
  auto second = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", cache);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, zip);
  EXPECT_EQ(site_.Hits(sums), 2);
  EXPECT_EQ(site_.Hits(file), 1);

  // One changed byte: fetched again and the cache put right.
  std::string damaged = zip;
  // Flips the lowest bit of the sixth byte, turning "r" into "s". The length stays the same, so a
  // comparison of sizes alone would miss the damage.
  damaged[5] ^= 1;
  testutil::WriteTestFile(cached, damaged);
  auto third = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", cache);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(*third, zip);
  EXPECT_EQ(site_.Hits(sums), 3);
  EXPECT_EQ(site_.Hits(file), 2);
  EXPECT_EQ(testutil::ReadTestFile(cached), zip);
  // Replacing the damaged copy must leave no temporary file beside it.
  EXPECT_FALSE(std::filesystem::exists(cached.string() + ".tmp"));
}

// Verification comes before storage: on a mismatch the caller gets an error naming the file's
// address, and not even the cache folders are created.
TEST_F(ReleaseTest, ArtifactCachesNothingThatFailsItsSum) {
  std::string url = site_.server().URL("/releases") + "/gateway-ses/v1.2.3/gateway-ses.zip";
  struct Case {
    std::string name, sums;  // of the published bytes "release"
  } cases[] = {
      {"other bytes", base::SHA256Hex("other") + "  gateway-ses.zip\n"},
      // Sums compare as text: an upper-case entry matches no file.
      {"upper case", base::ToUpper(base::SHA256Hex("release")) + "  gateway-ses.zip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so the check for "gateways" below speaks for this call alone.
    TempDir dir;
    site_.Put(Folder("1.2.3") + "gateway-ses.zip", "release");
    site_.Put(Folder("1.2.3") + "SHA256SUMS", c.sums);
    auto a = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", dir.path());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), url + " does not match its SHA256SUMS entry");
    EXPECT_FALSE(std::filesystem::exists(dir / "gateways"));
  }
}

// Caching is a convenience: a verified download is returned even when it cannot be stored.
TEST_F(ReleaseTest, ArtifactWithoutAWritableCacheStillDelivers) {
  Publish("1.2.3", "gateway-ses.zip", "release");
  TempDir dir;
  testutil::WriteTestFile(dir / "cache", "a file where the folder should be");
  // The empty path means no cache at all; the second path is a regular file, so no folder can be
  // made beneath it.
  for (const auto& cache : {std::filesystem::path(), dir / "cache"}) {
    SCOPED_TRACE(cache.string());
    auto a = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", cache);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, "release");
  }
  EXPECT_EQ(testutil::ReadTestFile(dir / "cache"), "a file where the folder should be");
}

// Version and file name become parts of both the address and the cache path, so a ".." or "/" in
// them could lead elsewhere. Artifact also wants the version bare, as Resolve returns it: "v1.2.3"
// is refused here although Resolve accepts it.
TEST_F(ReleaseTest, ArtifactRefusesNamesThatLeaveTheirFolderBeforeAnyRequest) {
  TempDir dir;
  // The last name is built with an explicit length of 3, since a plain literal would end at its
  // zero byte; the error prints that byte as "\x00".
  struct Case {
    std::string version, file, error;
  } cases[] = {
      {"1.2", "gateway-ses.zip", "\"1.2\" is not a release version such as 0.1.0"},
      {"v1.2.3", "gateway-ses.zip", "\"v1.2.3\" is not a release version such as 0.1.0"},
      {"../../1.2.3", "gateway-ses.zip", "\"../../1.2.3\" is not a release version such as 0.1.0"},
      {"", "gateway-ses.zip", "\"\" is not a release version such as 0.1.0"},
      {"1.2.3", "", "\"\" is not a release file name"},
      {"1.2.3", ".", "\".\" is not a release file name"},
      {"1.2.3", "..", "\"..\" is not a release file name"},
      {"1.2.3", "../../../etc/passwd", "\"../../../etc/passwd\" is not a release file name"},
      {"1.2.3", "/etc/passwd", "\"/etc/passwd\" is not a release file name"},
      {"1.2.3", std::string("a\0b", 3), "\"a\\x00b\" is not a release file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto a = Artifact(ctx_, "gateway-ses", c.version, c.file, dir.path());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.error);
  }
  // Checked once after the loop, so it covers all the cases: not even SHA256SUMS was asked for.
  EXPECT_EQ(site_.Requests(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ReleaseTest, ArtifactReadsOnly64KiBOfTheSums) {
  std::string filler;
  // Each line hashes the text before it and carries its offset as a name, so the lines are well
  // formed and distinct. The loop ends past 65536 bytes, which puts the wanted entry wholly beyond
  // the part that is read.
  while (filler.size() <= 65536)
    filler += base::SHA256Hex(filler) + "  filler-" + std::to_string(filler.size()) + "\n";
  site_.Put(Folder("1.2.3") + "SHA256SUMS",
            filler + base::SHA256Hex("release") + "  gateway-ses.zip\n");
  site_.Put(Folder("1.2.3") + "gateway-ses.zip", "release");
  auto a = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", "");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "SHA256SUMS lists no gateway-ses.zip");
  // The sum is looked up before the download, so a file without a visible entry costs no request.
  EXPECT_EQ(site_.Hits(Folder("1.2.3") + "gateway-ses.zip"), 0);
}

// Three redirects are tried from the plain loopback site: to https, which works, to a file
// address, and through https on to plain http. The mirror is a Site as well, so the User-Agent and
// credential checks also apply to redirected requests.
TEST_F(ReleaseTest, FetchesFollowRedirectsToHTTPAndHTTPSOnly) {
  // The other site serves TLS under the fixture's own CA, which the release client then trusts.
  Site mirror(HTTPFixture::Options{.tls = true});
  ScopedEnv ca("SSL_CERT_FILE", mirror.server().CAFile().string());
  mirror.Put("/mirror/SHA256SUMS", base::SHA256Hex("release") + "  gateway-ses.zip\n");
  mirror.Put("/mirror/gateway-ses.zip", "release");
  site_.Put(Folder("1.2.3") + "SHA256SUMS",
            HTTPFixture::Response::Redirect(302, mirror.server().URL("/mirror/SHA256SUMS")));
  site_.Put(Folder("1.2.3") + "gateway-ses.zip",
            HTTPFixture::Response::Redirect(301, mirror.server().URL("/mirror/gateway-ses.zip")));
  // With no cache both files have to travel over the redirects, which the two hit counts below
  // confirm.
  auto a = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", "");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, "release");
  EXPECT_EQ(mirror.Hits("/mirror/SHA256SUMS"), 1);
  EXPECT_EQ(mirror.Hits("/mirror/gateway-ses.zip"), 1);

  // schema.sql must be listed now, or SourceFile would stop at the missing entry and never reach
  // the redirect under test.
  mirror.Put("/mirror/SHA256SUMS", base::SHA256Hex("release") + "  gateway-ses.zip\n" +
                                       base::SHA256Hex("CREATE TABLE t;") + "  schema.sql\n");
  site_.Put("/raw/gateway-ses-v1.2.3/schema.sql",
            HTTPFixture::Response::Redirect(302, "file:///etc/passwd"));
  auto s = SourceFile(ctx_, "gateway-ses", "1.2.3", "schema.sql");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("only http and https addresses are followed"));

  // From https, a redirect to plain http beyond loopback is refused before anything goes there.
  mirror.Put("/mirror/SHA256SUMS",
             HTTPFixture::Response::Redirect(302, "http://192.0.2.10/SHA256SUMS"));
  // SHA256SUMS takes two hops here: the loopback site sends the client to the https mirror, and
  // the mirror sends it to a plain http address reserved for documentation. The second hop is the
  // one refused.
  auto plain = Artifact(ctx_, "gateway-ses", "1.2.3", "gateway-ses.zip", "");
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error().message(),
              HasSubstr("only https addresses, and http ones on loopback, are followed"));
}

// The address is the raw base, then "gateway-cloudflare-v0.3.1", then the full path in the
// repository, but the sum is looked up by the last part of the path:
// "apps/gateway-cloudflare/schema.sql" is checked against the entry "schema.sql".
TEST_F(ReleaseTest, SourceFileFetchesTheFileAtTheReleaseTag) {
  // Larger than the 1 MiB (1048576 bytes) that SourceFile reads. The list holds the sum of just
  // that first part, so the cut text passes verification and its size shows where reading stopped.
  std::string big(1100000, 'x');
  site_.Put("/releases/gateway-cloudflare/v0.3.1/SHA256SUMS",
            base::SHA256Hex("CREATE TABLE t;") + "  schema.sql\n" +
                base::SHA256Hex(big.substr(0, 1u << 20)) + "  big.txt\n" + base::SHA256Hex("") +
                "  nothing.sql\n");
  site_.Put("/raw/gateway-cloudflare-v0.3.1/apps/gateway-cloudflare/schema.sql", "CREATE TABLE t;");
  site_.Put("/raw/gateway-cloudflare-v0.3.1/big.txt", big);
  auto s = SourceFile(ctx_, "gateway-cloudflare", "0.3.1", "apps/gateway-cloudflare/schema.sql");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, "CREATE TABLE t;");

  auto b = SourceFile(ctx_, "gateway-cloudflare", "0.3.1", "big.txt");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->size(), 1u << 20);

  // Listed but not on the site, so the lookup succeeds and the error comes from the fetch itself.
  auto missing = SourceFile(ctx_, "gateway-cloudflare", "0.3.1", "nothing.sql");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "GET " + site_.server().URL("/raw") +
                                           "/gateway-cloudflare-v0.3.1/nothing.sql: HTTP 404");
}

// The sums come from the release site and the file from the source site, so a file changed at the
// tag is caught by a list kept elsewhere.
TEST_F(ReleaseTest, SourceFileMustMatchTheSumTheReleaseLists) {
  const std::string tag = "/raw/gateway-ses-v1.2.3/";
  site_.Put(Folder("1.2.3") + "SHA256SUMS", base::SHA256Hex("CREATE TABLE t;") + "  schema.sql\n" +
                                                base::SHA256Hex("x") + "  gateway-ses.zip\n");
  struct Case {
    std::string name, path, served, error;
  } cases[] = {
      {"listed and as released", "apps/gateway-ses/schema.sql", "CREATE TABLE t;", ""},
      {"listed and changed", "apps/gateway-ses/schema.sql", "CREATE TABLE t;\nDROP TABLE users;",
       site_.server().URL(tag) + "apps/gateway-ses/schema.sql does not match its SHA256SUMS entry"},
      {"listed at the top", "schema.sql", "CREATE TABLE u;",
       site_.server().URL(tag) + "schema.sql does not match its SHA256SUMS entry"},
      // The repository at the tag vouches for nothing: the file is not even fetched.
      {"not listed", "apps/gateway-ses/wrangler.jsonc", "{}", "SHA256SUMS lists no wrangler.jsonc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.Put(tag + c.path, c.served);
    // The first two cases share a path, so hits are again taken as a difference. A changed file is
    // fetched once, with no second try after the mismatch.
    const int before = site_.Hits(tag + c.path);
    auto f = SourceFile(ctx_, "gateway-ses", "1.2.3", c.path);
    EXPECT_EQ(site_.Hits(tag + c.path) - before, c.name == "not listed" ? 0 : 1);
    if (c.error.empty()) {
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(*f, c.served);
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
  // Without the release's sums no file of it is taken.
  auto unreleased = SourceFile(ctx_, "gateway-ses", "9.9.9", "schema.sql");
  ASSERT_FALSE(unreleased.ok());
  EXPECT_EQ(unreleased.error().message(),
            "GET " + site_.server().URL("/releases") + "/gateway-ses/v9.9.9/SHA256SUMS: HTTP 404");
}

// Plain http is accepted for loopback, here by the name "localhost". The exemption covers the host
// but not other schemes, so ftp is refused even on loopback.
TEST_F(ReleaseTest, FetchesGoOnlyOverHTTPSOrToLoopback) {
  site_.Put("/releases/gateway-ses/version.txt", "1.2.3\n");
  struct Case {
    std::string base, error;
  } cases[] = {
      {"http://localhost:" + std::to_string(site_.server().Port()) + "/releases", ""},
      // Refused before any connection: the loopback guard of the tests would say otherwise.
      {"http://192.0.2.10/releases",
       "finding the newest gateway-ses release: http://192.0.2.10/releases/gateway-ses/version.txt "
       "is not https; release files are fetched only over https"},
      {"ftp://127.0.0.1/releases",
       "finding the newest gateway-ses release: ftp://127.0.0.1/releases/gateway-ses/version.txt "
       "is not https; release files are fetched only over https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // Overrides the fixture's setting for one round; this works because the base address is read
    // from the environment at each call.
    ScopedEnv base("ZARNU_RELEASE_BASE_URL", c.base);
    auto v = Latest(ctx_, "gateway-ses");
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, "1.2.3");
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// A zip of the entries, in order, as a zip tool writes it (deflated, with a central directory).
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // A fixed buffer of 1 MiB that libarchive writes into and does not grow, so the finished archive
  // must fit; larger test data needs a larger buffer.
  std::string buf(1 << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns a string.
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be known before the header is written, and the data that follows must match
    // it.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    EXPECT_EQ(archive_write_data(a, data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  // Closing writes the central directory, so used holds the full length only from here on.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  // Cuts off the unused zero bytes; left in place, they would follow the end record of the zip.
  buf.resize(used);
  return buf;
}

// Names are compared whole and with case. The nested "build/index.js" comes first to catch a match
// on the last part alone, and "build" fails because it is just the start of a path and not an
// entry.
TEST(ZipFile, TakesTheFirstEntryOfExactlyThatName) {
  // Long enough that a result cut short or missing a block would differ from it.
  std::string js(200000, ';');
  std::string zip = makeZip({{"build/index.js", "nested"},
                             {"index.js", js},
                             {"index.js.map", "{\"version\":3}"},
                             {"index.js", "second"}});
  struct Case {
    std::string name, want, error;
  } cases[] = {
      {"index.js", js, ""},
      {"index.js.map", "{\"version\":3}", ""},
      {"build/index.js", "nested", ""},
      {"INDEX.JS", "", "the zip has no INDEX.JS"},
      {"build", "", "the zip has no build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ZipFile(zip, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(*f, c.want);
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
}

// The cut zip still holds its entry's data in full, but losing 10 bytes damages the 22-byte end
// record, and ZipFile then reports an error instead of delivering the entry.
TEST(ZipFile, FailsOnWhatIsNoZip) {
  std::string zip = makeZip({{"index.js", "x"}});
  for (const std::string& bytes :
       {std::string("not a zip at all"), std::string(), zip.substr(0, zip.size() - 10)}) {
    SCOPED_TRACE(bytes.size());
    auto f = ZipFile(bytes, "index.js");
    ASSERT_FALSE(f.ok());
    // Just the library's own prefix is compared, since the reason after it differs between the
    // inputs.
    EXPECT_THAT(f.error().message(), HasSubstr("reading the zip: "));
  }
}

}  // namespace
}  // namespace zarnu::gateways
