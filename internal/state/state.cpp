/*
 * Reads zarnu.json into a State and tells from that record which long operation is under way. Load
 * hands the file's bytes to detail::Decode and gives a missing file its own error, ErrNotExist.
 * Holder looks at Running first and at the upgrade record in Updater.Last second. Nothing here
 * takes the install lock or writes.
 */
#include "internal/state/state.h"

#include <cctype>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/state/codec.h"

namespace zarnu::state {

const Error ErrNotExist("zarnu.json does not exist");
const Error ErrBusy("another zarnu command is changing this install");

State New() {
  State st;
  st.SchemaVersion = 1;
  st.AppPort = 3000;
  st.Updater.Last = "null";
  return st;
}

std::filesystem::path Path(const std::filesystem::path& dir) { return dir / "zarnu.json"; }

Result<State> Load(const std::filesystem::path& dir) {
  auto data = base::ReadFile(Path(dir));
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return ErrNotExist;
    // zarnu.json is root's, mode 0600: the usual cause is a command run without sudo.
    if (const auto* e = data.error().Find<base::Errno>(); e != nullptr && e->code == EACCES) {
      return Errorf("{}; run it with sudo", data.error());
    }
    return data.error();
  }
  return detail::Decode(*data);
}

std::optional<RunningInfo> State::RunningOperation() const {
  if (!Running) return std::nullopt;
  std::string label;
  if (Running->Kind == "move") {
    label = "A database move";
  } else if (Running->Kind == "export") {
    label = "An export";
  } else {
    return std::nullopt;
  }
  // A start time that does not parse hides the whole operation, so Holder then goes on to the
  // upgrade record.
  auto start = base::ParseRFC3339(Running->StartedAt);
  if (!start) return std::nullopt;
  return RunningInfo{label, *start};
}

std::string State::Holder() const {
  if (auto op = RunningOperation()) {
    std::string label = op->Label;
    // The label starts a sentence, the holder stands inside one: "A database move" becomes "a
    // database move".
    if (!label.empty()) label[0] = static_cast<char>(std::tolower(label[0]));
    return label;
  }
  auto head = detail::DecodeUpgradeHead(Updater.Last);
  if (head && head->State == "UPGRADE_STATE_RUNNING") {
    const char* what = head->Kind == "UPGRADE_KIND_ROLLBACK" ? "a rollback" : "an upgrade";
    // Without a version the text ends after the noun, as in "an upgrade", with no dangling "to".
    if (head->ToVersion.empty()) return what;
    return fmt::format("{} to {}", what, head->ToVersion);
  }
  return "a change";
}

std::optional<TimePoint> State::RunningUpgradeStart() const {
  auto head = detail::DecodeUpgradeHead(Updater.Last);
  if (!head || head->State != "UPGRADE_STATE_RUNNING") return std::nullopt;
  auto start = base::ParseRFC3339(head->StartedAt);
  if (!start) return std::nullopt;
  return *start;
}

}  // namespace zarnu::state
