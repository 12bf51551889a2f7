/*
 * Installs Docker Engine by running a fixed series of programs and writing two files between them.
 * Install reads os-release to learn whether the system is supported and which suite to use, then
 * stores the signing key, writes the package source that refers to it, and has apt-get and
 * systemctl do the rest. Programs go through the Runner in System, or through run when that is
 * empty, and file paths go through under, so a caller can redirect both. A step starts only after
 * the one before it has succeeded, and nothing is rolled back.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/docker/detail.h"
#include "internal/docker/docker.h"
#include "internal/http/http.h"

namespace zarnu::docker {

namespace fs = std::filesystem;

namespace {

// Where the files are on the machine being installed; under System::root for the installer.
constexpr const char* kOSRelease = "/etc/os-release";
constexpr const char* kKeyrings = "/etc/apt/keyrings";
// Used in two ways: below the root to write the file, and as it stands in Signed-By, where apt
// reads it as a path on its own machine.
constexpr const char* kKeyFile = "/etc/apt/keyrings/docker.asc";
constexpr const char* kSourceFile = "/etc/apt/sources.list.d/docker.sources";

// Joining an absolute path would discard root, so the leading slash goes first: "/tmp/r" and
// "/etc/apt/keyrings" give "/tmp/r/etc/apt/keyrings".
fs::path under(const fs::path& root, const char* path) {
  return root / fs::path(path).relative_path();
}

// Takes the file in pieces cut at any point: an unfinished line waits in pending_, so "ID=deb"
// followed by "ian\n" is read as one line. Finish has to follow the last Feed and come before Get.
class OSReleaseParser {
 public:
  void Feed(std::string_view data) {
    pending_ += data;
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      line(std::string_view(pending_).substr(0, nl));
      // line has already copied the key and value into values_, so the view into pending_ may
      // become invalid here.
      pending_.erase(0, nl + 1);
    }
  }
  void Finish() {
    // A last line without a newline is still waiting here and would otherwise be lost.
    if (!pending_.empty()) line(pending_);
    pending_.clear();
  }
  OSRelease Get() const {
    OSRelease r;
    r.id = get("ID");
    r.codename = get("VERSION_CODENAME");
    if (r.id == "ubuntu" && !get("UBUNTU_CODENAME").empty()) r.codename = get("UBUNTU_CODENAME");
    return r;
  }

 private:
  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view value = l.substr(eq + 1);
    // Quotes need not be paired: "noble" in quotes gives noble. For a value made only of quotes
    // the search finds nothing, and substr would throw on that position, so the value is set to
    // empty.
    size_t first = value.find_first_not_of("\"'");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    value = base::TrimRight(value, "\"'");
    values_[std::string(l.substr(0, eq))] = std::string(value);
  }
  // A missing key reads like an empty value, so the codename check in Install covers both.
  std::string get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? "" : it->second;
  }

  std::string pending_;
  std::map<std::string, std::string> values_;
};

// One step of the installation: a program whose output is not needed.
Result<void> step(const Runner& runner, const Context& ctx, const std::string& program,
                  const std::vector<std::string>& args) {
  auto r = runner(ctx, program, args);
  if (!r) return r.error();
  return Ok();
}

}  // namespace

Result<OSRelease> readOSRelease(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  OSReleaseParser parser;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the file is closed, because close may overwrite errno.
      Error err = base::ErrnoError("read", path, errno);
      ::close(fd);
      parser.Finish();
      return err.With(parser.Get());
    }
    if (n == 0) break;
    parser.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  parser.Finish();
  return parser.Get();
}

Result<std::string> run(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = {"DEBIAN_FRONTEND=noninteractive"};
  auto out = base::Run(ctx, cmd);
  if (out) return out;
  std::string output;
  // A program that could not start has no ExitError; output then stays empty and the message ends
  // after its newline.
  if (const auto* exit = out.error().Find<base::ExitError>()) output = exit->output;
  return Errorf("{} {}: {}\n{}", program, base::Join(args, " "), out.error(),
                base::TrimSpace(output));
}

Result<void> download(const Context& ctx, const std::string& address, const fs::path& path) {
  // No time limit of its own beyond the caller's context, only the connect limit every dial
  // has, and no User-Agent of the tool's.
  http::Options options;
  options.stall_timeout = {};
  auto client = http::Client::New(options);
  if (!client) return client.error();
  http::Request req;
  req.url = address;
  auto resp = client->Stream(ctx, std::move(req));
  if (!resp) return resp.error();
  // Dropping the stream closes the body on every way out.
  std::unique_ptr<http::ResponseStream> stream = std::move(*resp);
  // The status is known before the body is read, so an error page is never fetched in full or
  // stored as a key.
  if (stream->status != 200) return Errorf("GET {}: HTTP {}", address, stream->status);
  auto body = stream->ReadAll(kMaxKeySize);
  if (!body) return body.error();
  return base::WriteFile(path, *body, 0644);
}

Result<void> Install(const Context& ctx, const System& system) {
  auto release = readOSRelease(under(system.root, kOSRelease));
  auto supported = [](const std::string& id) { return id == "debian" || id == "ubuntu"; };
  if (!release) {
    // A supported system whose file breaks off while it is read gets the reason; anything
    // else is a system this installer does not know.
    const OSRelease* partial = release.error().Find<OSRelease>();
    if (partial != nullptr && supported(partial->id)) return release.error();
    return ErrUnsupported;
  }
  if (!supported(release->id)) return ErrUnsupported;
  const std::string& id = release->id;
  const std::string& codename = release->codename;
  // This is the last check before the first program runs, so a missing codename still leaves the
  // system unchanged.
  if (codename.empty()) {
    return Errorf("{} names no release codename. {}", kOSRelease, ErrUnsupported);
  }

  base::Logger("[docker] ")
      .Printf("installing Docker Engine from Docker's apt repository for {} {}", id, codename);

  // Both branches yield a temporary Runner, a copy when system.run is set; the const reference
  // keeps it alive until the function returns.
  const Runner& runner = system.run ? system.run : Runner(run);
  if (auto r = step(runner, ctx, "apt-get", {"update"}); !r) return r.error();
  // Comes before the package site is contacted, since checking an HTTPS server needs root
  // certificates.
  if (auto r = step(runner, ctx, "apt-get", {"install", "-y", "ca-certificates"}); !r) {
    return r.error();
  }
  if (auto r = base::MakeDirs(under(system.root, kKeyrings), 0755); !r) return r.error();
  // The trim avoids a double slash: a base ending in "/linux/" with the ID debian ends in
  // "/linux/debian". The key's address and the URIs field both build on this.
  std::string repository = std::string(base::TrimRight(system.package_base_url, "/")) + "/" + id;
  if (auto r = download(ctx, repository + "/gpg", under(system.root, kKeyFile)); !r) {
    return r.error();
  }
  auto arch = runner(ctx, "dpkg", {"--print-architecture"});
  if (!arch) return arch.error();
  // dpkg's output ends in a newline. Left in, it would make an empty line, which ends a stanza in
  // this format and would cut Signed-By off from the source.
  std::string source = fmt::format(
      "Types: deb\n"
      "URIs: {}\n"
      "Suites: {}\n"
      "Components: stable\n"
      "Architectures: {}\n"
      "Signed-By: {}\n",
      repository, codename, base::TrimSpace(*arch), kKeyFile);
  if (auto r = base::WriteFile(under(system.root, kSourceFile), source, 0644); !r) {
    return r.error();
  }
  // The second update loads the package lists of the source just written; without it apt-get would
  // not know the packages from there.
  if (auto r = step(runner, ctx, "apt-get", {"update"}); !r) return r.error();
  if (auto r = step(runner, ctx, "apt-get",
                    {"install", "-y", "docker-ce", "docker-ce-cli", "containerd.io"});
      !r) {
    return r.error();
  }
  // enable alone would only arrange the start at boot; --now starts the service at once, which the
  // ping after Install in Ensure depends on.
  if (auto r = step(runner, ctx, "systemctl", {"enable", "--now", "docker"}); !r) {
    return r.error();
  }
  return Ok();
}

}  // namespace zarnu::docker
