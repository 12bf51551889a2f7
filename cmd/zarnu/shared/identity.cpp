// The identity flags, the passphrase prompt and the readers of export recipients.
#include "cmd/zarnu/shared/identity.h"

#include <algorithm>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

void identityFlags::add(cli::Command& cmd) {
  cmd.Flags().String(&file, "identity", "",
                     "the private key file (.key) the export was encrypted to");
  cmd.Flags().Bool(&passphrase, "passphrase", false,
                   "ask for the passphrase the export was encrypted to");
}

Result<identity> identityFlags::read(const Context& ctx) const {
  // Refused rather than ranked, so neither flag is silently ignored.
  if (!file.empty() && passphrase) return Errorf("pass --identity or --passphrase, not both");
  if (!file.empty()) {
    auto text = base::ReadFile(file);
    if (!text) return text.error();
    auto key = keys::ParsePrivate(*text);
    // The text holds the private key as well.
    std::fill(text->begin(), text->end(), '\0');
    // Tested after the text is overwritten, so that the early return for a bad key does not skip
    // that step.
    if (!key) return Errorf("{}: {}", file, key.error());
    // A set key tells the user of the identity which of the two applies; the passphrase beside it
    // is just a default value.
    return identity{std::move(*key), keys::Passphrase()};
  }
  if (passphrase) {
    // Asked once, because this passphrase has to match one that an export already uses; a typing
    // error shows when the export does not open.
    auto answer = askPassphrase(ctx, Confirm::No);
    if (!answer) return answer.error();
    return identity{std::nullopt, std::move(*answer)};
  }
  return Errorf("pass --identity KEY or --passphrase");
}

Result<keys::Passphrase> askPassphrase(const Context& ctx, Confirm confirm) {
  if (!ui::Interactive()) return Errorf("the passphrase prompt needs a terminal");
  auto first = ui::Secret(ctx, "Passphrase", "");
  if (!first) return first.error();
  if (confirm == Confirm::Yes) {
    auto again = ui::Secret(ctx, "The passphrase again", "");
    if (!again) return again.error();
    // Compares the revealed texts, since what matters is that the same passphrase was typed twice.
    // The first answer is the one returned.
    if (again->Reveal() != first->Reveal()) return Errorf("the two passphrases differ");
  }
  return keys::Passphrase(first->Reveal());
}

namespace {

// The text of the .pub file at path, once it has parsed, and its recipient.
struct recipientFile {
  // Kept next to the parsed recipient so that one reader serves both callers: readRecipients takes
  // the recipient, readRecipientPEMs the text.
  std::string text;
  keys::Public recipient;
};

// Both readers below go through here, so they accept the same files and fail with the same errors.
// The path is put in front of a parse error only. The text is moved out last, after the parser has
// read it.
Result<recipientFile> readRecipientFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  auto pub = keys::ParsePublic(*text);
  if (!pub) return Errorf("{}: {}", path, pub.error());
  return recipientFile{std::move(*text), std::move(*pub)};
}

}  // namespace

// Stops at the first file that fails and returns its error, without the recipients read before it.
Result<std::vector<keys::Public>> readRecipients(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return Errorf("pass at least one --recipient FILE: a public key from zarnu keygen or openssl");
  }
  std::vector<keys::Public> out;
  for (const std::string& path : paths) {
    auto file = readRecipientFile(path);
    if (!file) return file.error();
    out.push_back(std::move(file->recipient));
  }
  return out;
}

// Parsing serves only as a gate here: the recipient is dropped and the text passed on, to be
// parsed again when it is used.
Result<std::vector<std::string>> readRecipientPEMs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    auto file = readRecipientFile(path);
    if (!file) return file.error();
    out.push_back(std::move(file->text));
  }
  return out;
}

// The path is not trimmed, so one made of blanks is looked up as a file.
Result<void> validRecipientFile(const std::string& path) {
  if (path.empty()) return Ok();
  auto pems = readRecipientPEMs({path});
  if (!pems) return pems.error();
  return Ok();
}

Result<std::vector<keys::Public>> storedRecipients(const state::State& st) {
  std::vector<keys::Public> out;
  for (const std::string& text : st.ExportRecipients) {
    auto pub = keys::ParsePublic(text);
    if (!pub) {
      // One bad text fails the whole list. Skipping it would let an export go ahead without a
      // recipient that the install is set up to include.
      return Errorf("zarnu.json holds an export recipient that does not parse: {}", pub.error());
    }
    out.push_back(std::move(*pub));
  }
  return out;
}

std::vector<std::string> describeRecipients(const std::vector<archive::Recipient>& recipients) {
  std::vector<std::string> out;
  for (const archive::Recipient& r : recipients) {
    // A recipient with KDF set was derived from a passphrase; one with the fingerprint "ab12" is
    // shown as "ab12 (passphrase)".
    out.push_back(r.KDF ? r.Fingerprint + " (passphrase)" : r.Fingerprint);
  }
  return out;
}

}  // namespace zarnu::cmd
