/*
 * Checks that env text keeps its comments, blank lines and order through parsing, editing and
 * writing, and that bad input fails with an exact message. Text tests go from a literal through
 * Parse, some then through Set or Unset, and compare what String() or the getters give. Disk tests
 * work under their own TempDir and also look at the modes, links and temporary files that Write
 * leaves behind. Digests are compared with fixed SHA-256 values, so Hash is not checked against
 * itself.
 */
#include "internal/envfile/envfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "internal/base/file.h"
#include "internal/testutil/testutil.h"

namespace zarnu::envfile {
namespace {

// For text that a test takes to be valid. EXPECT_TRUE records a failure without stopping the test,
// and the empty File returned then lets the caller's comparisons run instead of reading the value
// of a failed result.
File parse(std::string_view text) {
  auto f = Parse(text);
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return f ? *f : File();
}

// The output may differ from the input in two ways: blanks around a key go, and a missing last
// newline is added. The empty text and "\n" meet in one result: with no newline to drop, or after
// dropping it, one empty piece is left, which is one blank line and prints as "\n". "A=1\n\n"
// loses one newline and still splits into two lines.
TEST(Parse, RoundTrips) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"comment, blank line and settings", "# settings\n\nA=1\nB=two words\nC=x=y\n",
       "# settings\n\nA=1\nB=two words\nC=x=y\n"},
      {"blanks around the key go, blanks in the value stay", "  KEY \t=  spaced value  \n",
       "KEY=  spaced value  \n"},
      {"quotes are not interpreted", "A=\"quoted\"\nB='single'\n", "A=\"quoted\"\nB='single'\n"},
      {"windows line ends stay on values and comments", "# note\r\nA=1\r\n\r\n",
       "# note\r\nA=1\r\n\r\n"},
      {"an indented comment keeps its blanks", "   # indented\nA=1\n", "   # indented\nA=1\n"},
      {"a last line without a newline gains one", "A=1\nB=2", "A=1\nB=2\n"},
      {"an empty value", "EMPTY=\n", "EMPTY=\n"},
      {"an empty file is one blank line", "", "\n"},
      {"a lone newline is one blank line", "\n", "\n"},
      {"only the last newline is dropped", "A=1\n\n", "A=1\n\n"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows of a table share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.in).String(), c.out);
  }
}

TEST(Parse, Values) {
  File f = parse("  KEY \t=  spaced value  \nWIN=1\r\nEMPTY=\nURL=a=b\n");
  EXPECT_EQ(f.Value("KEY"), "  spaced value  ");
  EXPECT_EQ(f.Value("WIN"), "1\r");
  // Get tells a key with an empty value from a key that is absent; Value gives the empty text for
  // both, as the last check shows.
  EXPECT_EQ(f.Get("EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(f.Value("URL"), "a=b");
  EXPECT_EQ(f.Get("MISSING"), std::nullopt);
  EXPECT_EQ(f.Value("MISSING"), "");
}

TEST(Parse, RejectsMalformedLines) {
  struct Case {
    const char* name;
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"no equals sign", "A=1\nJUSTAWORD\n", "line 2 is not KEY=VALUE"},
      {"export in front of the key", "export A=1\n", "line 1 is not KEY=VALUE"},
      {"tab inside the key", "# c\n\nA\tB=1\n", "line 3 is not KEY=VALUE"},
      {"line starts with equals", "=value\n", "line 1 is not KEY=VALUE"},
      {"only blanks before equals", "  =value\n", "line 1 is not KEY=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Parse(c.in);
    // Has to stop the test rather than go on: the next line reads error(), which needs a failed
    // result.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.message);
  }
}

TEST(File, DuplicateKeys) {
  const char* text = "# head\nKEY=first\nOTHER=o\n# mid\nKEY=second\nLAST=l\nKEY=third\n";
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer. An ASSERT that fails inside one returns
    // from the lambda only, so the comparison after the edit still runs.
    void (*edit)(File&);
    const char* out;
  };
  const Case cases[] = {
      {"set rewrites the first line and drops the later ones",
       [](File& f) { ASSERT_TRUE(f.Set("KEY", "new")); },
       "# head\nKEY=new\nOTHER=o\n# mid\nLAST=l\n"},
      {"unset drops every line of the key", [](File& f) { f.Unset("KEY"); },
       "# head\nOTHER=o\n# mid\nLAST=l\n"},
      {"set of a new key appends it", [](File& f) { ASSERT_TRUE(f.Set("NEW", "n")); },
       "# head\nKEY=first\nOTHER=o\n# mid\nKEY=second\nLAST=l\nKEY=third\nNEW=n\n"},
      {"unset of a missing key changes nothing", [](File& f) { f.Unset("NOPE"); }, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parse for each row, so that one row's edit cannot show in the next.
    File f = parse(text);
    c.edit(f);
    EXPECT_EQ(f.String(), c.out);
  }

  File f = parse(text);
  EXPECT_EQ(f.Value("KEY"), "third");
  // KEY leads because its first line comes before OTHER, although its value comes from the last
  // line of the text.
  EXPECT_EQ(f.Keys(), (std::vector<std::string>{"KEY", "OTHER", "LAST"}));
  EXPECT_EQ(f.Map(),
            (std::map<std::string, std::string>{{"KEY", "third"}, {"OTHER", "o"}, {"LAST", "l"}}));
}

TEST(File, SettingsNameTheLastLineOfEachKey) {
  struct Case {
    const char* name;
    const char* in;
    std::vector<std::tuple<std::string, std::string, size_t>> want;
  };
  const Case cases[] = {
      {"comments and blank lines count as lines",
       "# head\n\nA=1\nB=2\n",
       {{"A", "1", 3}, {"B", "2", 4}}},
      {"a repeated key is named once, at its last line",
       "K=first\nO=o\nK=second\n",
       {{"O", "o", 2}, {"K", "second", 3}}},
      {"a carriage return stays on the value", "A=1\r\n", {{"A", "1\r", 1}}},
      {"an empty file has none", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::string, std::string, size_t>> got;
    // Setting declares no equality, so its fields are copied into tuples, which compare as a
    // whole. The loop keeps the returned vector alive, and its settings own their strings, so it
    // does not matter that the parsed File is a temporary.
    for (const auto& s : parse(c.in).Settings()) got.emplace_back(s.Key, s.Value, s.Line);
    EXPECT_EQ(got, c.want);
  }
}

// Each refused line would read back as something else or not at all: "A=B" with value "v" would
// become key A with value "B=v", "#KEY" would become a comment, and the value with a line break
// would add a setting INJECTED. The message for that last row names the key but not the value,
// which may be a secret.
TEST(File, SetRefusesWhatCannotBeReadBack) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"empty key", "", "v", "an env key cannot be empty"},
      {"blank in the key", "export KEY", "v", "env key \"export KEY\" holds white space"},
      {"tab in the key", "A\tB", "v", "env key \"A\\tB\" holds white space"},
      {"newline in the key", "A\nB", "v", "env key \"A\\nB\" holds white space"},
      {"comment key", "#KEY", "v", "env key \"#KEY\" starts with \"#\""},
      {"equals in the key", "A=B", "v", "env key \"A=B\" holds \"=\""},
      {"line break in the value", "KEY", "secret\nINJECTED=1",
       "the value of KEY holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a line for KEY so that the row which fails on its value can also show that the
    // old value was not overwritten.
    File f = parse("KEY=old\n");
    auto r = f.Set(c.key, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(f.String(), "KEY=old\n");
  }
  // A carriage return is part of a line, so it reads back as written.
  File f;
  ASSERT_TRUE(f.Set("KEY", "value\r"));
  // The text is "KEY=value\r\n"; Parse splits at the newline only and leaves the return on the
  // value.
  EXPECT_EQ(parse(f.String()).Value("KEY"), "value\r");
}

// A File built without parsing has no lines at all, whereas Parse("") gives one blank line and so
// prints "\n".
TEST(File, EmptyFileRendersEmpty) {
  File f;
  EXPECT_EQ(f.String(), "");
  EXPECT_TRUE(f.Keys().empty());
}

TEST(Read, MissingAndEmptyFiles) {
  testutil::TempDir dir;
  // A missing file succeeds with no lines, and the zero-byte file below goes through Parse and
  // gets one blank line. String() therefore differs for the two: "" here, "\n" there.
  auto missing = Read(dir / "missing.env");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->String(), "");

  testutil::WriteTestFile(dir / "empty.env", "");
  auto empty = Read(dir / "empty.env");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->String(), "\n");
}

TEST(Read, ParseErrorNamesThePath) {
  testutil::TempDir dir;
  auto path = dir / ".env";
  testutil::WriteTestFile(path, "A=1\nbroken\n");
  auto f = Read(path);
  ASSERT_FALSE(f);
  // Parse knows only the line number; the path in front is what Read adds.
  EXPECT_EQ(f.error().message(), path.string() + ": line 2 is not KEY=VALUE");
}

// A folder is used because reading it as a file fails for every user, root included, whereas a
// file without read permission would still open for root.
TEST(Read, OtherErrorsAreReturned) {
  testutil::TempDir dir;
  std::filesystem::create_directory(dir / "folder.env");
  auto f = Read(dir / "folder.env");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "read " + (dir / "folder.env").string() + ": Is a directory");
}

TEST(Write, CreatesFolderAndReplacesAtomically) {
  testutil::TempDir dir;
  auto path = dir / "env" / "objstore.env";
  // A stale temporary file with a wider mode must not widen the result.
  std::filesystem::create_directories(dir / "env");
  ::chmod((dir / "env").c_str(), 0700);
  testutil::WriteTestFile(dir / "env" / "objstore.env.tmp", "stale");
  ::chmod((dir / "env" / "objstore.env.tmp").c_str(), 0644);

  File f = parse("# store\nKEY=1\n");
  // SECRET is not in the parsed text, so it goes after KEY=1 and the file must end with it.
  ASSERT_TRUE(f.Set("SECRET", "s3cr3t"));
  ASSERT_TRUE(f.Write(path));
  EXPECT_EQ(testutil::ReadTestFile(path), "# store\nKEY=1\nSECRET=s3cr3t\n");
  EXPECT_EQ(testutil::FileMode(path), 0600u);
  // The rename moves the temporary file to its final name, so nothing may be left under the old
  // one, the stale file from above included.
  EXPECT_FALSE(std::filesystem::exists(dir / "env" / "objstore.env.tmp"));

  auto back = Read(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->String(), f.String());
}

// Two levels are missing, and both must get 0700, not just the innermost. Creating them with plain
// create_directories would leave their modes to the umask.
TEST(Write, NewFolderIsPrivate) {
  testutil::TempDir dir;
  auto path = dir / "install" / "env" / "gateway-resend.env";
  File f;
  ASSERT_TRUE(f.Set("API_TOKEN", "abc"));
  ASSERT_TRUE(f.Write(path));
  EXPECT_EQ(testutil::FileMode(dir / "install" / "env"), 0700u);
  EXPECT_EQ(testutil::FileMode(dir / "install"), 0700u);
  EXPECT_EQ(testutil::FileMode(path), 0600u);
}

TEST(Write, FailureKeepsTheOldFile) {
  testutil::TempDir dir;
  auto path = dir / ".env";
  testutil::WriteTestFile(path, "A=old\n");
  // A folder at the temporary name keeps Write from creating its file there, so it fails before
  // the rename, for root too. The old text must then still be in place.
  std::filesystem::create_directory(dir / ".env.tmp");
  File f = parse("A=new\n");
  EXPECT_FALSE(f.Write(path));
  EXPECT_EQ(testutil::ReadTestFile(path), "A=old\n");
}

// Through a symbolic link the file it points to is updated, in its own folder, and the link
// stays a link: relative and absolute links, a chain, and a link to a file not made yet.
TEST(Write, ThroughALinkUpdatesItsTarget) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link → what it points to
    std::string target;                                      // the file that changes
  } cases[] = {
      {"relative", {{"link.env", "deploy/real.env"}}, "deploy/real.env"},
      {"absolute", {{"link.env", "@/deploy/real.env"}}, "deploy/real.env"},
      {"a chain", {{"link.env", "hop.env"}, {"hop.env", "deploy/real.env"}}, "deploy/real.env"},
      {"a link from another folder", {{"work/link.env", "../deploy/real.env"}}, "deploy/real.env"},
      {"a target not made yet", {{"link.env", "deploy/new.env"}}, "deploy/new.env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::WriteTestFile(dir / "deploy" / "real.env", "# deployment\nA=1\n");
    ::chmod((dir / "deploy").c_str(), 0755);
    // create_symlink makes no folders, so the one that holds work/link.env has to exist first. The
    // ".." in that link counts from work, the link's own folder, not from the current one.
    fs::create_directories(dir / "work");
    for (const auto& [link, to] : c.links) {
      // "@/" marks an absolute link, because the temporary folder's path is not known when the
      // table is built: "@/deploy/real.env" loses two characters and is joined to dir. Other
      // entries are stored as they are and stay relative.
      std::string dest = to.starts_with("@") ? (dir / to.substr(2)).string() : to;
      fs::create_symlink(dest, dir / link);
    }
    // Reading and writing both go through the first link of the row; in the chain that is
    // link.env, which leads over hop.env to the real file.
    const fs::path first = dir / c.links.front().first;
    // Where the target is not made yet the link dangles, so Read sees a missing file and gives an
    // empty File. Set then appends the only line, which is why that row wants "A=2\n" without the
    // comment.
    auto f = Read(first);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Set("A", "2"));
    auto written = f->Write(first);
    ASSERT_TRUE(written) << written.error().message();
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    }
    const std::string want = c.target == "deploy/real.env" ? "# deployment\nA=2\n" : "A=2\n";
    EXPECT_EQ(testutil::ReadTestFile(dir / c.target), want);
    EXPECT_EQ(testutil::FileMode(dir / c.target), 0600u);
    // Nothing is left beside the link or the target, and the target's folder keeps its mode.
    EXPECT_FALSE(fs::exists(dir / (c.target + ".tmp")));
    // Would exist if the text had been prepared beside the link instead of in the target's folder.
    EXPECT_FALSE(fs::exists(fs::path(first.string() + ".tmp")));
    // Mode 0700 is for folders that Write creates; one that is already there stays as its owner
    // set it.
    EXPECT_EQ(testutil::FileMode(dir / "deploy"), 0755u);
  }
}

// The two links point at each other, so following them never reaches a file. The error names the
// path as the caller gave it, with the system's own text for a loop.
TEST(Write, ALinkLoopFails) {
  testutil::TempDir dir;
  std::filesystem::create_symlink("b.env", dir / "a.env");
  std::filesystem::create_symlink("a.env", dir / "b.env");
  File f = parse("A=1\n");
  auto r = f.Write(dir / "a.env");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "open " + (dir / "a.env").string() + ": Too many levels of symbolic links");
  // Renaming over a.env itself would have succeeded and put a plain file in the link's place.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "a.env"));
}

TEST(Hash, DigestOfTheBytesOnDisk) {
  testutil::TempDir dir;
  auto path = dir / "a.env";
  auto missing = Hash(path);
  ASSERT_TRUE(missing);
  // The empty text means that there is no file and cannot be mistaken for a digest, which has 64
  // digits. A file of zero bytes has a digest of its own, checked next.
  EXPECT_EQ(*missing, "");

  testutil::WriteTestFile(path, "");
  auto empty = Hash(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  testutil::WriteTestFile(path, "abc");
  auto abc = Hash(path);
  ASSERT_TRUE(abc);
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Neither "abc" nor this text needs to be valid: "abc" has no "=", so Read would refuse it, but
  // Hash takes the bytes without parsing them.
  testutil::WriteTestFile(path, "abc\n# a comment\n");
  auto commented = Hash(path);
  ASSERT_TRUE(commented);
  EXPECT_NE(*commented, *abc);
}

}  // namespace
}  // namespace zarnu::envfile
