// The test engine's images (see docker_fixture.h): roots of busybox and host programs with their
// libraries packed and imported, the table of standard images, and the catalog's digest-pinned
// references made to resolve to local images in a stopped daemon's image store.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/docker_internal.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

namespace fs = std::filesystem;
using base::Error;
using base::Errorf;
using base::Ok;
using base::Result;
using namespace std::chrono_literals;

namespace {

using namespace docker_internal;

// The shared libraries ldd names for program (none for a static one).
Result<std::vector<std::string>> sharedLibraries(const fs::path& program) {
  std::vector<std::string> libs;
  auto out = run({"ldd", program.string()});
  if (!out) {
    // ldd fails on a static program, and run puts what the command printed into its error, so this
    // text tells "no libraries" apart from a real failure.
    if (base::Contains(out.error().message(), "not a dynamic executable")) return libs;
    return Errorf("listing the libraries of {}: {}", program, out.error());
  }
  // Two line forms yield a path. "libc.so.6 => /lib/libc.so.6 (0x7f00)" gives "/lib/libc.so.6",
  // the text after the arrow up to the first blank. "/lib64/ld-linux-x86-64.so.2 (0x7f00)" has no
  // arrow and gives its first word. A line such as "linux-vdso.so.1 (0x7f00)" names no file on
  // disk, leaves path empty and is dropped.
  for (const auto& line : lines(*out)) {
    auto arrow = line.find("=>");
    std::string path;
    if (arrow != std::string::npos) {
      std::string_view target = base::TrimSpace(std::string_view(line).substr(arrow + 2));
      if (target.rfind("not found", 0) == 0) {
        return Errorf("{} needs {}, which is not installed", program, line.substr(0, arrow));
      }
      path = std::string(target.substr(0, target.find(' ')));
    } else if (!line.empty() && line[0] == '/') {
      path = line.substr(0, line.find(' '));  // the program's interpreter
    }
    if (!path.empty() && path[0] == '/') libs.push_back(path);
  }
  return libs;
}

// Puts the host file at path under root. The first file to claim a path keeps it: programs often
// need the same libraries, and a later copy to an existing target returns Ok without touching it.
Result<void> copyInto(const fs::path& root, const fs::path& host, const std::string& path,
                      fs::perms perms) {
  // Joining an absolute path with / would discard root and name the host's own file, so the
  // leading slash goes first: "/bin/sh" becomes root/bin/sh.
  fs::path target = root / fs::path(path).relative_path();
  std::error_code ec;
  if (fs::exists(target, ec)) return Ok();
  fs::create_directories(target.parent_path(), ec);
  // copy_file follows a symbolic link and copies what it points to.
  if (!fs::copy_file(host, target, ec)) return Errorf("copying {}: {}", host, ec.message());
  fs::permissions(target, perms, ec);
  return Ok();
}

// Copies one program and the libraries ldd reports for it. An empty p.path means the program keeps
// its host path inside the image.
Result<void> addProgram(const fs::path& root, const ImageProgram& p) {
  std::error_code ec;
  if (!fs::exists(p.host, ec)) return Errorf("{} is missing", p.host);
  std::string path = p.path.empty() ? p.host.string() : p.path;
  auto r = copyInto(root, p.host, path, fs::perms(0755));
  if (!r) return r;
  auto libs = sharedLibraries(p.host);
  if (!libs) return libs.error();
  for (const auto& lib : *libs) {
    // Libraries keep their host paths, because the program names its interpreter by absolute path
    // and the loader looks for the rest in the same places as on the host.
    auto c = copyInto(root, lib, lib, fs::perms(0755));
    if (!c) return c;
  }
  return Ok();
}

// Fills root in a fixed order: programs, then busybox's applet links, then files. The links come
// after the programs so that a program of the spec placed at an applet's path is kept instead of
// the link.
Result<void> writeRoot(const fs::path& root, const ImageSpec& spec) {
  std::error_code ec;
  fs::create_directories(root / "etc", ec);
  fs::create_directories(root / "tmp", ec);
  // Set apart from the creation, which is subject to the umask; 01777 is the usual sticky,
  // world-writable /tmp.
  fs::permissions(root / "tmp", fs::perms(01777), ec);
  std::vector<ImageFile> files = {
      {"/etc/passwd",
       "root:x:0:0:root:/root:/bin/sh\n"
       "nobody:x:65534:65534:nobody:/nonexistent:/sbin/nologin\n"
       "nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin\n"},
      {"/etc/group", "root:x:0:\nnobody:x:65534:\nnonroot:x:65532:\n"},
  };
  // The spec's files follow the built-in ones and are written in this order, so a spec that brings
  // its own /etc/passwd has the last word.
  files.insert(files.end(), spec.files.begin(), spec.files.end());
  std::vector<ImageProgram> programs;
  if (spec.busybox) programs.push_back({"/bin/busybox", "/bin/busybox"});
  programs.insert(programs.end(), spec.programs.begin(), spec.programs.end());

  for (const auto& p : programs) {
    auto r = addProgram(root, p);
    if (!r) return r;
  }
  if (spec.busybox) {
    auto applets = run({"/bin/busybox", "--list-full"});
    if (!applets) return Errorf("listing busybox's applets: {}", applets.error());
    for (const auto& a : lines(*applets)) {
      fs::path link = root / fs::path(a).relative_path();
      // symlink_status looks at the link itself. Following it would resolve /bin/busybox on the
      // host rather than in root. Whatever already stands at the path stays, busybox itself
      // included.
      if (fs::exists(fs::symlink_status(link, ec))) continue;
      fs::create_directories(link.parent_path(), ec);
      // The target is the absolute path as seen from inside the container, where root is /.
      fs::create_symlink("/bin/busybox", link, ec);
      if (ec) return Errorf("linking {}: {}", link, ec.message());
    }
  }
  for (const auto& f : files) {
    fs::path target = root / fs::path(f.path).relative_path();
    fs::create_directories(target.parent_path(), ec);
    auto w = base::WriteFile(target, f.data, f.mode);
    if (!w) return w;
    // Sets the mode exactly, whatever the umask took from it when the file was created.
    fs::permissions(target, fs::perms(f.mode), ec);
  }
  return Ok();
}

// The familiar form of a reference's repository ("caddy", "valkey/valkey", "ghcr.io/x/y"), its
// tag (may be empty) and its digest.
struct Reference {
  std::string repository;
  std::string tag;
  // With its algorithm, as in "sha256:" and the 64 digits after it.
  std::string digest;
};
// Splits from the right end inwards: the digest at '@', then the tag, then a Docker Hub prefix.
// "docker.io/library/caddy:2@sha256:..." gives repository "caddy", tag "2" and the digest. A
// reference without a digest is an error, one without a tag is not.
Result<Reference> parsePinned(const std::string& ref) {
  Reference r;
  auto at = ref.find('@');
  if (at == std::string::npos) return Errorf("{} carries no digest", base::Quote(ref));
  r.digest = ref.substr(at + 1);
  std::string name = ref.substr(0, at);
  // The 7 is the length of "sha256:". The size is tested first, so begin() + 7 is within the
  // string; uppercase hex digits are refused.
  bool hex = r.digest.size() == 7 + 64 && r.digest.rfind("sha256:", 0) == 0 &&
             std::all_of(r.digest.begin() + 7, r.digest.end(),
                         [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
  if (!hex) return Errorf("{}: the digest is not sha256:<64 hex digits>", base::Quote(ref));
  auto colon = name.rfind(':');
  // A colon starts a tag only when no slash follows it. In "localhost:5000/app" it belongs to the
  // registry's port, and the name stays whole.
  if (colon != std::string::npos && name.find('/', colon) == std::string::npos) {
    r.tag = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  // Longer prefixes come first and just one is removed. Were "docker.io/" tried before
  // "docker.io/library/", "docker.io/library/caddy" would end as "library/caddy" rather than
  // "caddy".
  for (std::string prefix : {"docker.io/library/", "index.docker.io/library/", "docker.io/",
                             "index.docker.io/", "library/"}) {
    if (name.rfind(prefix, 0) == 0) {
      name = name.substr(prefix.size());
      break;
    }
  }
  r.repository = name;
  return r;
}

fs::path peersDir() { return ZARNU_PEERS_DIR; }

// Writes the root of spec into work/root and packs it as work/root.tar.
Result<fs::path> imageTarball(const ImageSpec& spec, const fs::path& work) {
  fs::path root = work / "root";
  auto w = writeRoot(root, spec);
  if (!w) return w.error();
  fs::path tarball = work / "root.tar";
  // Packing "." from within root makes the entries relative to the image's root, and the owner
  // options record everything as uid and gid 0, whoever runs the build.
  auto t = run({"tar", "-C", root.string(), "--numeric-owner", "--owner=0", "--group=0", "-cf",
                tarball.string(), "."});
  if (!t) return t.error();
  std::error_code ec;
  // The tarball now holds everything, so the unpacked copy need not take up space until the caller
  // removes work. A failure to remove it is ignored.
  fs::remove_all(root, ec);
  return tarball;
}

}  // namespace

namespace docker_internal {

Result<void> addReferences(const fs::path& dir, const std::string& driver,
                           const std::vector<ImageAlias>& aliases,
                           const std::map<std::string, std::string>& ids) {
  // The image store keeps a folder per storage driver.
  fs::path path = dir / "root" / "image" / driver / "repositories.json";
  auto data = base::ReadFile(path);
  if (!data) return Errorf("reading the image store: {}", data.error());
  // With exceptions turned off, a parse error comes back as a discarded value.
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("{} is not JSON", path);
  // Indexing adds a null entry when the key is absent; the next line turns it into an object so
  // that references can be added.
  auto& repos = j["Repositories"];
  if (!repos.is_object()) repos = nlohmann::json::object();
  for (const auto& a : aliases) {
    auto ref = parsePinned(a.reference);
    if (!ref) return ref.error();
    // at throws when the name is absent, so ids must hold the image of every alias passed in.
    // Aliases of images that were skipped have to be left out by the caller.
    const std::string& id = ids.at(a.image);
    auto& repo = repos[ref->repository];
    if (!repo.is_object()) repo = nlohmann::json::object();
    // Keys repeat the repository: under "caddy" go "caddy@sha256:..." and, if the reference had a
    // tag, "caddy:2", both naming the same local id. Existing entries for other keys stay.
    repo[ref->repository + "@" + ref->digest] = id;
    if (!ref->tag.empty()) repo[ref->repository + ":" + ref->tag] = id;
  }
  // Written once, after all aliases are in: an alias that fails to parse returns earlier and
  // leaves the store as it was.
  return base::WriteFileAtomic(path, j.dump(), 0600);
}

PreparedImages::~PreparedImages() {
  std::error_code ec;
  // dir is empty until prepareImages has made its folder, so an object that never got that far
  // removes nothing.
  if (!dir.empty()) fs::remove_all(dir, ec);
}

Result<std::string> importImage(const DockerEngine& engine, const ImageSpec& spec,
                                const fs::path& tarball) {
  std::vector<std::string> args = {"import"};
  for (const auto& c : spec.changes) {
    args.push_back("--change");
    args.push_back(c);
  }
  args.push_back(tarball.string());
  args.push_back(spec.name);
  auto id = RunDocker(engine, args);
  if (!id) return id.error();
  // The id is taken from the last non-blank line, so output ahead of it does no harm.
  auto l = lines(*id);
  if (l.empty() || l.back().rfind("sha256:", 0) != 0) {
    return Errorf("docker import printed no image id: {}", *id);
  }
  return l.back();
}

// Works in three steps: read the table, choose the images whose programs exist, then pack those in
// parallel. On success wanted and tarballs have the same length and order.
Result<void> prepareImages(PreparedImages& images, std::string& note) {
  auto table = ReadImageTable(ImageTablePath(), peersDir());
  if (!table) return table.error();
  images.table = std::move(*table);
  // Images whose programs come from the build's peers are fetched once when one is missing.
  bool fetched = false;
  for (const auto& image : images.table.images) {
    std::optional<fs::path> missing;
    for (const auto& p : image.programs) {
      std::error_code ec;
      if (fs::exists(p.host, ec)) continue;
      if (!fetched && p.host.parent_path() == peersDir()) {
        // Set before the script runs, so a failed fetch is not tried again for each further
        // missing peer. The failure is only noted here; the check below decides whether the image
        // can be built.
        fetched = true;
        auto r =
            run({"sh", ZARNU_SOURCE_DIR "/scripts/peers.sh", peersDir().string()}, {}, "", 10min);
        if (!r) note += fmt::format("fetching the test peers: {}\n", r.error());
      }
      if (!fs::exists(p.host, ec) && !missing) missing = p.host;
    }
    if (missing) {
      std::string why = fmt::format("image {} needs {}, which is missing", image.name, *missing);
      // In CI a missing program fails the whole preparation, so that tests are not silently
      // skipped there; elsewhere the image is left out with a note.
      if (InCI()) return Error(why);
      note += "skipping " + why + "\n";
      continue;
    }
    // Points into images.table.images, so that vector must not be changed afterwards. The object
    // cannot be copied, which keeps these pointers with their table.
    images.wanted.push_back(&image);
  }
  auto tmp = systemTempDir();
  if (!tmp) return tmp.error();
  auto dir = makeTempDir(*tmp, "zarnu-images-");
  if (!dir) return dir.error();
  // Recorded before any work starts, so the destructor clears the folder even when a build fails.
  images.dir = *dir;
  std::vector<std::future<Result<fs::path>>> made;
  for (size_t i = 0; i < images.wanted.size(); ++i) {
    // A folder per index keeps the parallel builds apart, since each one writes "root" and
    // "root.tar" in its work folder.
    fs::path work = images.dir / std::to_string(i);
    std::error_code ec;
    fs::create_directories(work, ec);
    const ImageSpec* spec = images.wanted[i];
    // The lambda captures by value because spec and work go out of scope at the end of each pass,
    // while the task may still be running.
    made.push_back(
        std::async(std::launch::async, [spec, work] { return imageTarball(*spec, work); }));
  }
  std::optional<Error> failed;
  // Waits for every build even after one has failed. The first error is kept, and a failed build
  // leaves an empty path so that the indexes still match wanted.
  for (size_t i = 0; i < made.size(); ++i) {
    auto t = made[i].get();
    if (!t && !failed) failed = Errorf("building image {}: {}", images.wanted[i]->name, t.error());
    images.tarballs.push_back(t ? *t : fs::path());
  }
  if (failed) return *failed;
  return Ok();
}

}  // namespace docker_internal

Result<std::string> BuildImage(const DockerEngine& engine, const ImageSpec& spec) {
  std::error_code ec;
  fs::create_directories(engine.dir / "images", ec);
  auto work = makeTempDir(engine.dir / "images", "build-");
  if (!work) return Errorf("building image {}: {}", spec.name, work.error());
  // The lambda gathers the early returns in one place, so the work folder is removed after failure
  // as well as success.
  auto result = [&]() -> Result<std::string> {
    auto tarball = imageTarball(spec, *work);
    if (!tarball) return tarball.error();
    return importImage(engine, spec, *tarball);
  }();
  fs::remove_all(*work, ec);
  if (!result) return Errorf("building image {}: {}", spec.name, result.error());
  return result;
}

Result<std::string> BuildBusyboxImage(const DockerEngine& engine, const std::string& name,
                                      const std::vector<std::string>& cmd) {
  ImageSpec spec;
  spec.name = name;
  // JSON gives CMD its exec form with the quoting done: {"sleep", "60"} becomes CMD
  // ["sleep","60"], run without a shell.
  spec.changes.push_back("CMD " + nlohmann::json(cmd).dump());
  return BuildImage(engine, spec);
}

fs::path ImageTablePath() { return ZARNU_SOURCE_DIR "/internal/testutil/docker_images.txt"; }

// Reads one instruction per line, and order matters: "file" and "change" apply to the latest image
// line, and "alias" must name an image already read. The first bad line ends the reading with an
// error.
Result<ImageTable> ReadImageTable(const fs::path& path, const fs::path& peers) {
  auto data = base::ReadFile(path);
  if (!data) return Errorf("reading the test image table: {}", data.error());
  ImageTable table;
  int n = 0;
  for (const auto& raw : base::Split(*data, "\n")) {
    // Blank lines and comments count too, so the number in an error is the line's place in the
    // file.
    ++n;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](std::string_view why) { return Errorf("{}:{}: {}", path.filename(), n, why); };
    auto space = line.find_first_of(" \t");
    std::string_view word = line.substr(0, space);
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(space));
    std::vector<std::string> fields;
    for (auto& f : base::Split(rest, " ")) {
      // Runs of blanks produce empty pieces, which are dropped.
      if (!base::TrimSpace(f).empty()) fields.emplace_back(base::TrimSpace(f));
    }
    if (word == "image") {
      if (fields.size() < 2) return bad("want: image NAME:TAG busybox|bare [PROGRAM[=PATH] ...]");
      ImageSpec spec;
      spec.name = fields[0];
      if (fields[1] != "busybox" && fields[1] != "bare") {
        return bad(fmt::format("the root is busybox or bare, not {}", base::Quote(fields[1])));
      }
      spec.busybox = fields[1] == "busybox";
      for (size_t i = 2; i < fields.size(); ++i) {
        ImageProgram p;
        std::string f = fields[i];
        auto eq = f.find('=');
        // With peers at /p, "peers/app=/bin/app" gives host /p/app and path /bin/app. Without '='
        // path stays empty, and addProgram then uses the host path.
        if (eq != std::string::npos) {
          p.path = f.substr(eq + 1);
          f = f.substr(0, eq);
        }
        p.host = f.rfind("peers/", 0) == 0 ? peers / f.substr(6) : fs::path(f);
        if (!p.host.is_absolute() || (!p.path.empty() && p.path[0] != '/')) {
          return bad(fmt::format("{}: paths are absolute (or peers/NAME)", base::Quote(fields[i])));
        }
        spec.programs.push_back(p);
      }
      table.images.push_back(std::move(spec));
    } else if (word == "file") {
      if (table.images.empty()) return bad("a file belongs to an image line above it");
      if (fields.size() != 1) return bad("want: file HOSTPATH[=PATH]");
      std::string host = fields[0], at = fields[0];
      if (auto eq = host.find('='); eq != std::string::npos) {
        // at is taken before host is cut at the '='; without one, both remain the same path.
        at = host.substr(eq + 1);
        host = host.substr(0, eq);
      }
      if (host.empty() || host[0] != '/' || at.empty() || at[0] != '/') {
        return bad(fmt::format("{}: paths are absolute", base::Quote(fields[0])));
      }
      // The content is read now rather than at packing, so an unreadable host file fails the whole
      // table. The image's copy gets mode 0644 whatever the host's is.
      auto content = base::ReadFile(host);
      if (!content) return bad(content.error().message());
      table.images.back().files.push_back(ImageFile{at, *content, 0644});
    } else if (word == "change") {
      if (table.images.empty()) return bad("a change belongs to an image line above it");
      if (rest.empty()) return bad("want: change INSTRUCTION");
      // Takes rest rather than fields, which keeps the blanks inside an instruction as written.
      table.images.back().changes.emplace_back(rest);
    } else if (word == "alias") {
      if (fields.size() != 2) return bad("want: alias REFERENCE NAME:TAG");
      // Parsed only to report a bad reference with its line number; the table keeps the text, and
      // addReferences parses it again.
      auto ref = parsePinned(fields[0]);
      if (!ref) return bad(ref.error().message());
      bool known = std::any_of(table.images.begin(), table.images.end(),
                               [&](const ImageSpec& s) { return s.name == fields[1]; });
      if (!known) return bad(fmt::format("no image {} above", base::Quote(fields[1])));
      table.aliases.push_back({fields[0], fields[1]});
    } else {
      return bad(fmt::format("unknown word {}", base::Quote(word)));
    }
  }
  return table;
}

Result<std::string> PushImage(const DockerEngine& engine, std::string_view registry,
                              const std::string& image, const std::string& repo_tag) {
  std::string ref = std::string(registry) + "/" + repo_tag;
  // docker push finds the registry in the image's name, so the image first needs a tag that starts
  // with it. That tag stays in the engine afterwards.
  auto t = RunDocker(engine, {"tag", image, ref});
  if (!t) return Errorf("pushing {}: {}", ref, t.error());
  auto p = RunDocker(engine, {"push", ref});
  if (!p) return Errorf("pushing {}: {}", ref, p.error());
  return ref;
}

}  // namespace zarnu::testutil
