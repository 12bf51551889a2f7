#include "internal/stack/stack.h"

#include <algorithm>
#include <set>

#include "internal/base/log.h"
#include "internal/caddy/caddy.h"
#include "internal/envfile/envfile.h"

namespace zarnu::stack {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

}  // namespace

bool Plan::Empty() const {
  return Create.empty() && Recreate.empty() && Start.empty() && Remove.empty() && !Preflight &&
         !Site;
}

std::shared_ptr<Stack> New(std::shared_ptr<stack::Engine> engine, std::filesystem::path dir,
                           LineFunc logf) {
  auto s = std::make_shared<Stack>();
  s->Engine = std::move(engine);
  s->InstallDir = std::move(dir);
  s->Logf = std::move(logf);
  return s;
}

void Stack::line(std::string_view text) const {
  if (Logf) {
    Logf(text);
    return;
  }
  base::Logger("[stack] ").Print(text);
}

Result<std::map<std::string, std::string>> Stack::dotenv() const {
  auto f = envfile::Read(InstallDir / ".env");
  if (!f) return f.error();
  return f->Map();
}

Result<catalog::Catalog> Stack::Catalog(const Context& ctx, const state::State& st) const {
  auto env = dotenv();
  if (!env) return env.error();
  return catalog::loadCatalog(ctx, st, InstallDir, *env, ServicesYML);
}

Result<std::string> Stack::imageID(const Context& ctx, const std::string& reference) const {
  auto img = Engine->ImageInspect(ctx, reference);
  if (!img) {
    if (img.error().Is(ErrNotFound)) return std::string();
    return img.error();
  }
  return img->ID;
}

Result<stack::Desired> Stack::desired(const Context& ctx, const catalog::Catalog& cat) const {
  stack::Desired out;
  for (const auto& svc : cat.Services) {
    for (int replica = 1; replica <= svc.Replicas; ++replica) {
      auto spec = BuildSpec(replica, cat.Volumes, {}, svc);
      if (!spec) return spec.error();
      if (svc.OneShot) {
        out.Preflight = std::move(*spec);
        continue;
      }
      auto id = imageID(ctx, spec->Config.Image);
      if (!id) return id.error();
      auto hash = Hash(*id, *spec);
      if (!hash) return hash.error();
      spec->Config.Labels[std::string(kLabelSpec)] = *hash;
      out.Containers.push_back({std::move(*spec), std::move(*hash)});
    }
  }
  return out;
}

Result<std::map<std::string, ContainerSummary>> Stack::Managed(const Context& ctx) const {
  ContainerListOptions options;
  options.All = true;
  options.Labels = {std::string(kLabelManaged) + "=true"};
  auto list = Engine->ContainerList(ctx, options);
  if (!list) return list.error();
  std::map<std::string, ContainerSummary> out;
  for (const auto& c : *list) {
    for (const auto& name : c.Names) {
      out[name.starts_with('/') ? name.substr(1) : name] = c;
    }
  }
  return out;
}

stack::Plan plan(const std::vector<desired>& want,
                 const std::map<std::string, ContainerSummary>& managed,
                 const std::vector<std::string>& keep) {
  stack::Plan p;
  std::set<std::string> wanted;
  for (const auto& d : want) {
    const Spec& s = d.Spec;
    wanted.insert(s.Name);
    if (contains(keep, s.Component)) continue;
    auto it = managed.find(s.Name);
    if (it == managed.end()) {
      p.Create.push_back(s.Name);
    } else if (label(it->second.Labels, kLabelSpec) != d.Hash) {
      p.Recreate.push_back(s.Name);
    } else if (it->second.State != "running") {
      p.Start.push_back(s.Name);
    }
  }
  for (const auto& [name, c] : managed) {
    if (wanted.count(name)) continue;
    if (!contains(keep, label(c.Labels, kLabelComponent))) p.Remove.push_back(name);
  }
  std::sort(p.Remove.begin(), p.Remove.end());
  p.Preflight = contains(p.Create, "zarnu-app") || contains(p.Recreate, "zarnu-app");
  return p;
}

bool Stack::frozenSite(const state::State& st, const Options& options) const {
  if (contains(options.Keep, "caddy")) return false;
  return caddy::Fronts(st) && caddy::Frozen(InstallDir);
}

Result<stack::Plan> Stack::Plan(const Context& ctx, const state::State& st,
                                const Options& options) const {
  auto cat = Catalog(ctx, st);
  if (!cat) return cat.error();
  auto want = desired(ctx, *cat);
  if (!want) return want.error();
  auto managed = Managed(ctx);
  if (!managed) return managed.error();
  stack::Plan p = plan(want->Containers, *managed, options.Keep);
  if (options.Preflight == PreflightAlways) p.Preflight = true;
  if (options.Preflight == PreflightNever) p.Preflight = false;
  p.Site = frozenSite(st, options);
  return p;
}

}  // namespace zarnu::stack
