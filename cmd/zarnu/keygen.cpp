// zarnu keygen: makes a key pair for encrypting exports, or a public key derived from a
// passphrase.
#include <algorithm>
#include <memory>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/helpers.h"
#include "cmd/zarnu/shared/identity.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/file.h"
#include "internal/keys/keys.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Writes the key files that exports are encrypted to, by one of two routes that runKeygen picks
// from the parsed flags. The pair route generates a key and saves both halves; the passphrase
// route derives the key from what the user enters and saves the public half alone. Either way the
// fingerprint is printed after the files are written, and the first step that fails ends the
// command with its error.
struct keygenFlags {
  std::string out;
  bool fromPassphrase = false;
};

// The same KDF goes into Derive and into MarshalPublic, so the .pub file carries the derivation
// that made its key. A fresh KDF for the second call would describe a different key.
Result<void> keygenFromPassphrase(const Context& ctx, const std::string& name) {
  auto passphrase = askPassphrase(ctx, Confirm::Yes);
  if (!passphrase) return passphrase.error();
  auto kdf = keys::NewKDF();
  if (!kdf) return kdf.error();
  ui::Faint("  deriving the key from the passphrase");
  auto key = keys::Derive(*passphrase, *kdf);
  if (!key) return key.error();
  auto pub = keys::MarshalPublic(key->Public(), *kdf);
  if (!pub) return pub.error();
  if (auto r = writeNew(name + ".pub", *pub, 0644); !r) return r.error();
  ui::Done("Wrote {}.pub (fingerprint {})", name, keys::Fingerprint(key->Public()));
  ui::Info(
      "Open its exports with --passphrase. Anyone with an archive can guess passphrases offline, "
      "so use a long one.");
  ui::Warn("Forgetting the passphrase makes every export encrypted only to this key unreadable.");
  return Ok();
}

Result<void> keygenPair(const std::string& name) {
  auto key = keys::Generate();
  if (!key) return key.error();
  // Both halves are encoded before the disk is touched, so an encoding error leaves no file
  // behind.
  auto priv = keys::MarshalPrivate(*key);
  if (!priv) return priv.error();
  auto pub = keys::MarshalPublic(key->Public(), std::nullopt);
  if (!pub) return pub.error();
  // Checked first so that a name in use leaves no new NAME.key beside the old NAME.pub.
  auto taken = base::Exists(name + ".pub");
  if (!taken) return taken.error();
  if (*taken) return Errorf("{}.pub already exists; pick another name with --out", name);
  auto wrote = writeNew(name + ".key", *priv, 0600);
  // Runs before the result of the write is tested, so the failing path overwrites the encoded key
  // too.
  std::fill(priv->begin(), priv->end(), '\0');
  if (!wrote) return wrote.error();
  if (auto r = writeNew(name + ".pub", *pub, 0644); !r) return r.error();
  ui::Done("Wrote {}.key and {}.pub (fingerprint {})", name, name,
           keys::Fingerprint(key->Public()));
  ui::Info("Give {}.pub to whatever makes exports. Keep {}.key off the server.", name, name);
  ui::Warn("Losing {}.key makes every export encrypted only to it unreadable.", name);
  return Ok();
}

Result<void> runKeygen(cli::Invocation& inv, const keygenFlags& flags) {
  if (flags.fromPassphrase) return keygenFromPassphrase(inv.ctx, flags.out);
  return keygenPair(flags.out);
}

}  // namespace

cli::Command newKeygenCommand() {
  // Shared with the run callback, because the flag parser writes through these pointers after this
  // function has returned.
  auto flags = std::make_shared<keygenFlags>();
  cli::Command cmd("keygen", "Make a key pair for encrypting exports");
  modes(cmd, {"server", "remote"});
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->out, "out", "zarnu-export",
                     "the file name without its extension: NAME.key and NAME.pub");
  cmd.Flags().Bool(&flags->fromPassphrase, "from-passphrase", false,
                   "derive the key from a passphrase and write only NAME.pub");
  cmd.run = [flags](cli::Invocation& inv) { return runKeygen(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
