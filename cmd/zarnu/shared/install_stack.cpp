// The container stack of an install folder.
#include "cmd/zarnu/shared/install_stack.h"

#include <string_view>
#include <system_error>

#include "cmd/zarnu/shared/mode_check.h"
#include "internal/stack/stack.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

Result<std::shared_ptr<stack::Stack>> installStack(const fs::path& dir) {
  // With an empty dir this relies on currentMode, so checkMode or setup must have filled it first.
  fs::path folder = dir.empty() ? fs::path(currentMode.dir) : dir;
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  // On failure fs::absolute returns an empty path, so its result replaces the folder only on
  // success.
  if (!ec) folder = absolute;
  auto engine = stack::Connect();
  if (!engine) return engine.error();
  return stack::New(*engine, folder, [](std::string_view line) { ui::Faint("  {}", line); });
}

}  // namespace zarnu::cmd
