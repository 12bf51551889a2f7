// Export archives for the tests of the key and archive commands, made by the archive writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/keys/keys.h"
#include "internal/testutil/pty_fixture.h"

namespace zarnu::cmd::testexport {

enum class WithGateway { No, Yes };

// The plain files of a deployment in dir, as sources in archive order: boot.env, then real
// SQLite databases mastra.sqlite and app.sqlite; with the gateway also notes.txt and
// gateway-resend.sqlite.
std::vector<archive::Source> Bundle(const std::filesystem::path& dir,
                                    WithGateway gateway = WithGateway::No);

// An archive of sources in dir (made with its parents) for recipients, created
// 2026-03-15T14:25:01Z with the app in maintenance since 14:20:00.
std::filesystem::path Make(const std::filesystem::path& dir,
                           const std::vector<keys::Public>& recipients,
                           const std::vector<archive::Source>& sources);

// The key pair and the passphrase recipient of the golden archive: fixed keys, so that the
// inspection text stays the same from run to run.
keys::PrivateKey GoldenKey();
inline constexpr const char* kGoldenPassphrase = "golden passphrase";
keys::Public GoldenPassphraseRecipient();

// The golden archive in dir: app.sqlite, mastra.sqlite and boot.env of fixed sizes (random
// bytes of a fixed seed), for GoldenKey and GoldenPassphraseRecipient; maintenance is the RFC
// 3339 start of maintenance, none for an export forced without it.
std::filesystem::path MakeGolden(const std::filesystem::path& dir,
                                 const std::optional<std::string>& maintenance);

// Changes one byte inside the stored bytes of the named entry of the archive at path.
void ChangeByte(const std::filesystem::path& path, const std::string& entry);

// Types answers on the terminal for questions asked one after another, on a thread of its own:
// each answer once the one before has been read. A form reads ahead, so keys typed before the
// next question would go to the one before. An answer left unread for ten seconds fails the test
// and is followed by Ctrl-C, which ends the form. The destructor waits for the thread.
class Answers {
 public:
  Answers(testutil::Pty& pty, std::vector<std::string> keys);
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;
  ~Answers();

 private:
  std::thread thread_;
};

// What PRAGMA integrity_check gives for the SQLite database at path, its rows joined by "\n".
std::string IntegrityCheck(const std::filesystem::path& path);

}  // namespace zarnu::cmd::testexport
