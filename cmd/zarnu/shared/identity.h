// The secret that opens an export (--identity or --passphrase), the passphrase prompt, and the
// readers of export recipients: public key files given on the command line, the texts setup
// stores, and the recipients kept in the install's state file. Used by db load, db export,
// export decrypt, export inspect, export recipients, keygen and setup.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cli/cli.h"
#include "internal/keys/keys.h"
#include "internal/state/state.h"

namespace zarnu::cmd {

// What opens an archive: a private key, or (without one) a passphrase.
struct identity {
  std::optional<keys::PrivateKey> key;
  keys::Passphrase passphrase;
};

// --identity and --passphrase. Kept in the flag record of a command, which must outlive it.
struct identityFlags {
  std::string file;         // --identity: the path of a private key file
  bool passphrase = false;  // --passphrase: ask for the passphrase

  // Registers --identity and --passphrase on cmd, bound to this record.
  void add(cli::Command& cmd);

  // The identity the flags name. Both flags fail with "pass --identity or --passphrase, not
  // both" and neither with "pass --identity KEY or --passphrase", before any file is read or
  // question asked. A key file that cannot be read fails with the file system's error (naming
  // the path), one that does not hold a P-256 private key with "<path>: <cause>". --passphrase
  // asks once (askPassphrase).
  Result<identity> read(const Context& ctx) const;
};

// Whether the passphrase prompt asks a second time to rule out a typing error.
enum class Confirm { No, Yes };

// Asks for a passphrase on the terminal, hidden: the only way a passphrase comes in (there is
// no flag or environment variable for it). Fails with "the passphrase prompt needs a terminal"
// without one; a blank answer is refused by the prompt and surrounding white space dropped.
// With Confirm::Yes it asks "The passphrase again" and fails with "the two passphrases differ"
// when the answers are not equal. Errors of the prompt are returned unchanged.
Result<keys::Passphrase> askPassphrase(const Context& ctx, Confirm confirm);

// The recipients in the .pub files at paths, in order (duplicates kept). No path fails with
// "pass at least one --recipient FILE: a public key from zarnu keygen or openssl"; a read error
// is returned unchanged and a file that does not parse fails with "<path>: <cause>".
Result<std::vector<keys::Public>> readRecipients(const std::vector<std::string>& paths);

// The texts of the .pub files at paths, in order and as read, once each has parsed as a
// recipient; errors as readRecipients gives them. No path gives an empty list.
Result<std::vector<std::string>> readRecipientPEMs(const std::vector<std::string>& paths);

// The check of a recipient file named in a question: an empty path passes; otherwise the error
// of readRecipientPEMs for that path.
Result<void> validRecipientFile(const std::string& path);

// The recipients stored in st.ExportRecipients, in order. The first text that does not parse
// fails with "zarnu.json holds an export recipient that does not parse: <cause>".
Result<std::vector<keys::Public>> storedRecipients(const state::State& st);

// One text per recipient of an archive's header: its fingerprint, followed by " (passphrase)"
// for a key derived from a passphrase.
std::vector<std::string> describeRecipients(const std::vector<archive::Recipient>& recipients);

}  // namespace zarnu::cmd
