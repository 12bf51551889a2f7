// What the files of the test Docker Engine share, for them alone (tests include
// docker_fixture.h): the library zarnu_docker_fixture (docker_fixture.cpp: finding and leasing an
// engine, the state files; docker_images.cpp: images and pinned references) and the fixture
// program zarnu_docker_engines (docker_engine.cpp: one engine, its folder and its daemon;
// docker_pool.cpp: the pool and the reaper; docker_fixture_main.cpp: the program's commands).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/testutil/docker_fixture.h"

namespace zarnu::testutil::docker_internal {

namespace fs = std::filesystem;

inline constexpr const char* kDockerd = "/usr/sbin/dockerd";
// Every engine's folder is "<temporary folder>/zarnu-dockerd-XXXXXX".
inline constexpr std::string_view kEngineDirPrefix = "zarnu-dockerd-";
// Engines on this machine, of every test run (other checkouts' too): each holds one slot, from
// which its address pool comes, so that no two engines ever give a network the same subnet.
inline constexpr int kSlots = 64;
// The storage driver an engine tries first, unless ZARNU_TEST_STORAGE_DRIVER names another, and
// the one it falls back to where the first does not start or run a container. overlay2 makes a
// container's root a view of the image's layer; vfs copies the whole image for every container.
inline constexpr const char* kPreferredDriver = "overlay2";
inline constexpr const char* kFallbackDriver = "vfs";

// ---- running programs (docker_fixture.cpp)

std::string commandLine(const std::vector<std::string>& argv);
// Runs argv to the end; a failure names the command and carries what it printed.
Result<std::string> run(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}, const std::string& in = "",
                        base::Duration timeout = std::chrono::minutes(5));
// The non-blank lines of s, trimmed.
std::vector<std::string> lines(std::string_view s);
// The command line of pid, its arguments joined by blanks; empty when it has ended.
std::string cmdline(pid_t pid);

// True when the engine on socket answers its ping.
bool pingEngine(const fs::path& socket);
// Binds name in the abstract Unix socket namespace (without the leading NUL); the socket, or -1
// when another process holds the name. A name belongs to the processes that hold it open and
// goes with the last of them, leaving no file behind.
int bindAbstract(const std::string& name);

Result<fs::path> makeTempDir(const fs::path& parent, const std::string& prefix);
Result<fs::path> systemTempDir();

// ---- the state file: what the fixture program tells the tests about an engine it started
// (docker_fixture.cpp). A pool's state file holds "POOL=N"; engine i of it has the state file
// poolMember(state, i).

struct EngineState {
  std::string host;
  fs::path dir;
  pid_t pid = -1;
  pid_t reaper = -1;
  int slot = -1;       // the slot its address pool comes from
  fs::path run;        // the folder the daemon sees as /run; empty: the machine's
  std::string driver;  // its storage driver
  std::string error;   // why no engine could be started
  // Not in the state file: why the engine runs on kFallbackDriver rather than the driver it tried
  // first (empty when it runs on that one).
  std::string fallback;
};
std::string formatState(const EngineState& s);
Result<EngineState> readState(const fs::path& path);
fs::path poolMember(const fs::path& state, int i);

// ---- images (docker_images.cpp)

// The table's images, made once for every engine of a start: the tarball of each image whose
// programs are here, in a temporary folder removed when the object goes.
struct PreparedImages {
  ImageTable table;
  std::vector<const ImageSpec*> wanted;
  std::vector<fs::path> tarballs;  // of wanted, in its order
  fs::path dir;

  PreparedImages() = default;
  PreparedImages(const PreparedImages&) = delete;
  PreparedImages& operator=(const PreparedImages&) = delete;
  ~PreparedImages();
};
// Reads the table and packs its images; note gets what the caller should print (images skipped
// outside CI for a missing peer, a failed fetch of the peers).
Result<void> prepareImages(PreparedImages& images, std::string& note);
// Imports the tarball as spec's image; returns its id.
Result<std::string> importImage(const DockerEngine& engine, const ImageSpec& spec,
                                const fs::path& tarball);
// Adds the pinned references to the image store of the stopped daemon of dir on the storage
// driver, each naming the id of its local image (ids: by image name).
Result<void> addReferences(const fs::path& dir, const std::string& driver,
                           const std::vector<ImageAlias>& aliases,
                           const std::map<std::string, std::string>& ids);

// ---- one engine (docker_engine.cpp)

struct Slot {
  int number = -1;
  int fd = -1;
};
// Claims a free slot of the machine, or the slot number when it is given (failing when another
// engine holds it).
Result<Slot> claimSlot(std::optional<int> number = std::nullopt);
// Checks that the engine can run here and makes its fresh folder.
Result<EngineState> prepareEngine();
// The storage driver to try first: ZARNU_TEST_STORAGE_DRIVER, else kPreferredDriver.
std::string preferredDriver();
// Starts dockerd in dir on the storage driver and the address pool of slot and waits until it
// answers; the daemon outlives this process and holds the slot until it ends. With run, the
// daemon runs in a mount namespace of its own in which run is /run, and so do its containers.
Result<pid_t> startDockerd(const fs::path& dir, const Slot& slot, const std::string& driver,
                           const fs::path& run = {});
// Stops the daemon pid of dir (its containers and networks first).
void stopDockerd(const fs::path& dir, pid_t pid);
// Stops the daemon pid of dir as a shutdown of the machine does: its containers stop with it,
// and everything it holds stays in dir for its next start.
Result<void> haltDockerd(const fs::path& dir, pid_t pid);
// Stops the daemon and removes the engine's folder with whatever it left.
Result<void> stopEngine(const fs::path& dir, pid_t pid);
// Stops the daemon and removes what it kept in dir (its data and its exec root, with whatever
// of it is left running or mounted), so that a daemon can start afresh there on another driver.
Result<void> wipeEngine(const fs::path& dir, pid_t pid);

// ---- the pool (docker_pool.cpp)

// Engines in a pool: ZARNU_TEST_ENGINES, else one per two of the processors this process may
// run on, at least two.
int poolSize();
// Starts one engine with its reaper (when watched is set) on a slot of its own, recording it in
// state (by default the state file in its folder); with run, the daemon sees that folder as /run.
Result<EngineState> startOne(std::optional<fs::path> state, pid_t watched,
                             const PreparedImages& images, const fs::path& run = {});
// Stops the daemon of the state file as a shutdown does (haltDockerd), and starts it again on the
// same folder, slot and /run, recording its new pid.
Result<void> haltFromState(const fs::path& state);
Result<void> resumeFromState(const fs::path& state);
// Stops the engine of the state file and removes the file.
Result<void> stopFromState(const fs::path& state, bool own_reaper);
// Stops every engine of the pool of state, side by side, and removes the state files.
Result<void> stopPool(const fs::path& state);
// Blocks until pid has ended.
void waitForEnd(pid_t pid);

}  // namespace zarnu::testutil::docker_internal
