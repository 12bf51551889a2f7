// The Compose subset of the service catalog: services.yml is built in, but the loader takes any
// Compose text (a later release's catalog, a hand-made one in a test). Loading gives a project
// or an error naming the file, never a crash or a hang; the catalog of an install with every
// component on and the pinned images come out of the same text the same way.
#include "internal/catalog/compose.h"

#include "fuzz/kit.h"
#include "internal/catalog/catalog.h"
#include "internal/state/state.h"

using namespace zarnu;

namespace {

state::State everything() {
  state::State st = state::New();
  st.App.Version = "1.4.0";
  st.App.Images = {"zarnu/app:1.4.0", "zarnu/app:1.4.0-preflight", "zarnu/app:1.4.0-worker"};
  st.Components.Sqld = state::Sqld{};
  st.Components.Caddy = state::Caddy{"mail.acme.test"};
  st.Components.Updater = state::Updater{"docker"};
  st.Components.Worker = state::Worker{2};
  st.Components.Redis = state::Redis{};
  st.Components.Objstore = state::Objstore{"", true};
  st.Components.GatewayResend =
      state::GatewayResend{"acme.test", "mail.acme.test", "own", "dir", "1.0.0", "", ""};
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  const Context ctx = Context::Background();
  catalog::LoadOptions options;
  options.WorkingDir = "/opt/zarnu-suite";
  options.Environment = {{"APP_IMAGE", "zarnu/app:1.4.0"}, {"EMPTY", ""}, {"DOLLAR", "$${X}"}};
  auto project = catalog::LoadProject(ctx, {"services.yml", text}, options);
  options.ProjectName = "zarnu";
  auto named = catalog::LoadProject(ctx, {"services.yml", text}, options);
  if (project) {
    // The file's own name loses to the caller's; nothing else changes with it.
    ZARNU_FUZZ_CHECK(named);
    for (const auto& [name, s] : project->Services) ZARNU_FUZZ_CHECK(named->Services.count(name));
  }
  if (named) {
    for (const auto& [name, s] : named->Services) {
      ZARNU_FUZZ_CHECK(s.Name == name);
      for (const auto& v : s.Volumes) ZARNU_FUZZ_CHECK(v.Target.starts_with("/"));
      for (const auto& p : s.Ports) ZARNU_FUZZ_CHECK(p.Target >= 1 && p.Target <= 65535);
    }
  }
  (void)catalog::loadCatalog(ctx, everything(), "/opt/zarnu-suite", {{"ZARNU_DOMAIN", "acme"}},
                             text);
  (void)catalog::pins(text);
  return 0;
}
