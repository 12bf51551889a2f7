/*
 * Edits an install directory and brings the stack in line with the edits. A change first gathers
 * in memory, in an Install that holds the state, the env files, the forced keys, the hooks and the
 * volumes to purge; the save step then puts the files on disk, and finish runs the hooks around
 * the stack's apply. Two record files, forced-keys and pending-work, carry what a failed run still
 * owes to the next run: they are written before finish starts and deleted once their content has
 * been dealt with. The change path holds the state lock from loading to finishing, while First
 * writes its files and creates the state before it takes the lock.
 */
#include "internal/components/install.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/way_back.h"
#include "internal/caddy/caddy.h"
#include "internal/components/parts.h"

namespace zarnu::components {

namespace fs = std::filesystem;

fs::path EnvPath(const fs::path& dir) { return dir / ".env"; }

fs::path EnvFilePath(const fs::path& dir, std::string_view name) { return dir / "env" / name; }

// ---------------------------------------------------------------------------------------------
// Install

Install::Install(fs::path dir, state::State st, envfile::File env)
    : Dir(std::move(dir)), State(std::move(st)), Env(std::move(env)) {}

// Reads .env up front, so an unreadable one stops the change before an Install exists; the files
// under env/ are read on demand by EnvFile.
Result<std::unique_ptr<Install>> NewInstall(const fs::path& dir, state::State st) {
  auto env = envfile::Read(EnvPath(dir));
  if (!env) return env.error();
  return std::make_unique<Install>(dir, std::move(st), std::move(*env));
}

// Loads a file under env/ on first use and hands back the same cached copy afterwards, so edits
// from several callers add up until save writes them. The pointer refers to the entry in files_,
// which RemoveEnvFile erases: do not keep it across that call.
Result<envfile::File*> Install::EnvFile(const std::string& name) {
  auto it = files_.find(name);
  if (it != files_.end()) return &it->second;
  auto file = envfile::Read(EnvFilePath(Dir, name));
  if (!file) return file.error();
  // Asking for a file cancels a removal queued earlier. Without this, save would write the file
  // and then unlink it, because it handles removed_ after files_.
  std::erase(removed_, name);
  return &files_.emplace(name, std::move(*file)).first->second;
}

// Drops the unsaved edits and queues the name; the file on disk stays until save unlinks it. A
// name is thus never in files_ and removed_ at once.
void Install::RemoveEnvFile(const std::string& name) {
  files_.erase(name);
  if (std::find(removed_.begin(), removed_.end(), name) == removed_.end()) {
    removed_.push_back(name);
  }
}

void Install::Force(std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (std::find(Forced.begin(), Forced.end(), key) == Forced.end()) Forced.emplace_back(key);
  }
}

void Install::Force(const std::vector<std::string>& keys) {
  for (const auto& key : keys) Force({std::string_view(key)});
}

// Writes .env, then the loaded env files, then does the removals and last writes the Caddy files
// from the state. The first failure returns at once and leaves the earlier writes in place, so a
// later save has to be able to start over from a half-written directory.
Result<void> Install::save() const {
  if (auto r = Env.Write(EnvPath(Dir)); !r) return r;
  for (const auto& [name, file] : files_) {
    if (auto r = file.Write(EnvFilePath(Dir, name)); !r) return r;
  }
  for (const auto& name : removed_) {
    fs::path path = EnvFilePath(Dir, name);
    // A file that is already gone counts as removed, which lets a repeated save get past removals
    // that an earlier one finished.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove", path, errno);
    }
  }
  return caddy::Write(Dir, State);
}

// ---------------------------------------------------------------------------------------------
// Server lists

namespace {

// Numbers read back from a list are kept as double-precision values.
void numbersToDouble(nlohmann::json& v) {
  // True for signed and unsigned integers alike. Beyond 2^53 the conversion rounds:
  // 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToDouble(e);
  }
}

std::string_view typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::null:
      return "null";
    // The three number kinds, signed, unsigned and floating point, share this answer.
    default:
      return "a number";
  }
}

// The server list in text: an array whose elements are objects or null; a blank text and null
// give an empty list.
Result<std::vector<nlohmann::json>> readServerList(std::string_view text) {
  std::vector<nlohmann::json> list;
  if (text.empty()) return list;
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("the JSON does not read past byte {}", e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number beyond what a double holds; the text itself may hold keys, so it is not shown.
    return Errorf("it holds a number out of range");
  }
  if (v.is_null()) return list;
  if (!v.is_array()) return Errorf("it is {}", typeName(v));
  size_t n = 0;
  for (auto& e : v) {
    ++n;
    // Positions count from 1 and the message gives the type, not the content: for [{}, "x"] it
    // says that element 2 is a string.
    if (!e.is_object() && !e.is_null()) return Errorf("element {} is {}", n, typeName(e));
    numbersToDouble(e);
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

// Replaces, adds or, without an entry, removes the element with this id in the JSON list kept
// under key in .env. It edits the Install in memory; save writes the result. A value that does not
// read as a list is an error and stays as it was, so nothing in it is overwritten.
Result<void> SetServerEntry(Install& install, std::string_view key, std::string_view id,
                            const std::optional<nlohmann::json>& entry) {
  std::string value(base::TrimSpace(install.Env.Value(key)));
  auto list = readServerList(value);
  if (!list) return Errorf("{} in .env is not a JSON array: {}", key, list.error());
  // Null elements, and objects whose id is absent or not a string, match no id and are kept. All
  // elements with the id go, so duplicates collapse into the one entry appended below, which lands
  // at the end of the list and not in its old place.
  std::erase_if(*list, [&](const nlohmann::json& e) {
    if (!e.is_object()) return false;
    auto it = e.find("id");
    return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  });
  if (entry) list->push_back(*entry);
  // An empty list unsets the key instead of storing []. Removing "a" from [{"id":"a"}] unsets it,
  // while removing it from [{"id":"a"}, null] leaves a list with the null.
  if (list->empty()) {
    install.Env.Unset(key);
  } else {
    nlohmann::json array = nlohmann::json::array();
    for (auto& e : *list) array.push_back(std::move(e));
    if (auto r = install.Env.Set(key, base::GoJSON(array)); !r) return r;
  }
  // The key is forced even when the removal matched nothing, but not when reading or setting the
  // list failed, since those return earlier.
  install.Force({key});
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// The app's origin

std::string AppOrigin(const Install& install) {
  // Scheme and host alone are kept; a path or query in the variable is dropped. An empty result
  // means that there is no usable origin, so callers must check for it.
  auto u = base::ParseURL(install.Env.Value("BETTER_AUTH_URL"));
  // A port without a host name is no origin either.
  if (!u || u->scheme.empty() || u->host.empty() || u->host.front() == ':') return "";
  return u->scheme + "://" + u->host;
}

// ---------------------------------------------------------------------------------------------
// Runner

// ---------------------------------------------------------------------------------------------
// Checks before a change is written

Result<void> CheckState(const fs::path& dir, const state::State& st) {
  // The path goes into the messages so that the reader knows which file to correct. The checks
  // stop at the first fault found.
  const std::string file = state::Path(dir).string();
  if (st.AppPort < 1 || st.AppPort > 65535) {
    return Errorf("zarnu.json: appPort {} is not a port from 1 to 65535; correct it in {}",
                  st.AppPort, file);
  }
  const std::pair<const char*, const std::string*> images[] = {
      {"app", &st.App.Images.App},
      {"preflight", &st.App.Images.Preflight},
      {"worker", st.Components.Worker ? &st.App.Images.Worker : nullptr},
  };
  for (const auto& [name, image] : images) {
    if (image && base::TrimSpace(*image).empty()) {
      return Errorf("zarnu.json: app.images.{} is empty; name the app's {} image in {}", name, name,
                    file);
    }
  }
  // The limit itself is allowed; one replica more is refused.
  if (st.Components.Worker && st.Components.Worker->Replicas > kMaxReplicas) {
    return Errorf(
        "zarnu.json: components.worker.replicas {} is more than {}, the most one install runs; "
        "correct it in {}",
        st.Components.Worker->Replicas, kMaxReplicas, file);
  }
  return Ok();
}

namespace {

// The names of work that a pending-work file holds as "name": "<name>", each once, in order:
// what can still be read of a file that no longer reads as a list of work.
std::vector<std::string> namesIn(std::string_view text) {
  std::vector<std::string> names;
  constexpr std::string_view kKey = "\"name\"";
  // Each pass moves at beyond the key just found, so the continue statements below cannot find the
  // same key again. In {"name": "a", "args": ["name"]} the first hit yields a; the second is
  // followed by ] instead of a colon and is skipped.
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at)) {
    at += kKey.size();
    size_t colon = text.find_first_not_of(" \t\r\n", at);
    if (colon == std::string_view::npos || text[colon] != ':') continue;
    size_t open = text.find_first_not_of(" \t\r\n", colon + 1);
    if (open == std::string_view::npos || text[open] != '"') continue;
    size_t close = text.find('"', open + 1);
    // The text ends inside a string, as in a file cut short. No quote is left, so no further key
    // can follow either.
    if (close == std::string_view::npos) break;
    std::string name(text.substr(open + 1, close - open - 1));
    if (!name.empty() && base::ValidUTF8(name) &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
    at = close + 1;
  }
  return names;
}

}  // namespace

namespace detail {

// Reads strictly: one malformed element fails the whole list, so a caller never gets part of the
// recorded work. Missing "args" mean no arguments, but "args" of null or with a number in them are
// an error.
Result<std::vector<Work>> readWork(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests for.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return Errorf("not a JSON array");
  std::vector<Work> out;
  for (const auto& e : v) {
    auto name = e.is_object() ? e.find("name") : e.end();
    if (!e.is_object() || name == e.end() || !name->is_string()) {
      return Errorf("an element is not an object with a \"name\"");
    }
    Work w{name->get<std::string>(), {}};
    if (auto args = e.find("args"); args != e.end()) {
      if (!args->is_array()) return Errorf("the \"args\" of {} are not an array", w.Name);
      for (const auto& a : *args) {
        if (!a.is_string()) return Errorf("the \"args\" of {} are not texts", w.Name);
        w.Args.push_back(a.get<std::string>());
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string writeWork(const std::vector<Work>& work) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& w : work) v.push_back({{"name", w.Name}, {"args", w.Args}});
  return v.dump(2) + "\n";
}

}  // namespace detail

namespace {

using detail::readWork;
using detail::writeWork;

bool holds(const std::vector<Work>& list, const Work& w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Adds the way to finish to the message and also attaches it as a WayBack, so that code further up
// can find it without parsing text. With hook set, it names the same command again, because apply
// would not repeat that step.
Error withRemedy(const Error& err, const fs::path& dir, bool hook) {
  const std::string remedy =
      hook ? fmt::format("the change is saved in {}: run the same command again to finish it", dir)
           : fmt::format("the change is saved in {}: run sudo zarnu apply to finish it", dir);
  return Errorf("{}; {}", err, remedy).With(base::WayBack{remedy});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pending forced keys

fs::path PendingForcedPath(const fs::path& dir) { return dir / "forced-keys"; }

// Reads one key per line, trimmed, without blanks or repeats, in order of first appearance. A
// missing file means that nothing is pending; other read errors are passed on, so that waiting
// keys are not taken for none.
Result<std::vector<std::string>> PendingForced(const fs::path& dir) {
  auto data = base::ReadFile(PendingForcedPath(dir));
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return std::vector<std::string>{};
    return data.error();
  }
  std::vector<std::string> keys;
  for (const auto& line : base::Split(*data, "\n")) {
    std::string key(base::TrimSpace(line));
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

// Merges this change's forced keys into those left by earlier runs and returns the union for
// finish. With A and B on file and B and C forced now, the file and the result become A, B, C.
Result<std::vector<std::string>> Runner::recordForced(const Install& install) const {
  auto pending = PendingForced(Dir);
  if (!pending) return pending.error();
  std::vector<std::string> keys = std::move(*pending);
  const size_t before = keys.size();
  for (const auto& key : install.Forced) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  // Keys are only ever added here, so an equal size means that the file already holds them all and
  // needs no write.
  if (keys.size() != before) {
    if (auto r = base::WriteFileAtomic(PendingForcedPath(Dir), base::Join(keys, "\n") + "\n", 0600);
        !r) {
      return r.error();
    }
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Pending work

fs::path PendingWorkPath(const fs::path& dir) { return dir / "pending-work"; }

Result<std::vector<Work>> PendingWork(const fs::path& dir) {
  const fs::path path = PendingWorkPath(dir);
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return std::vector<Work>{};
    return data.error();
  }
  auto work = readWork(*data);
  // A damaged record stops the run instead of counting as empty, which would lose the work it
  // held. The names that namesIn can still pick out go into the message, without their arguments.
  if (!work) {
    std::vector<std::string> named;
    for (const auto& name : namesIn(*data)) named.push_back(Describe(Work{name, {}}));
    const std::string held = named.empty() ? "no work that can still be read"
                                           : fmt::format("this work: {}", base::Join(named, "; "));
    return Errorf(
        "{}: {}; it holds {}. Set it aside with sudo mv {} {}.damaged and run sudo zarnu apply, "
        "then run again each command whose work it held",
        path.string(), work.error(), held, path.string(), path.string());
  }
  return work;
}

// Adds this change's work to the file and returns the union. Through earlier it reports recorded
// work that this change does not itself bring and whose name is known; finish schedules that
// again. Work that is in both lists is left out of earlier, so that it is not scheduled twice.
Result<std::vector<Work>> Runner::recordWork(const Install& install,
                                             std::vector<Work>& earlier) const {
  auto pending = PendingWork(Dir);
  if (!pending) return pending.error();
  std::vector<Work> all = *pending;
  for (const auto& w : *pending) {
    if (!holds(install.Pending, w) && knownWork(w.Name)) {
      earlier.push_back(w);
    }
  }
  const size_t before = all.size();
  for (const auto& w : install.Pending) {
    if (!holds(all, w)) all.push_back(w);
  }
  if (all.size() != before) {
    if (auto r = base::WriteFileAtomic(PendingWorkPath(Dir), writeWork(all), 0600); !r) {
      return r.error();
    }
  }
  return all;
}

// ---------------------------------------------------------------------------------------------
// Runner

Changed Runner::Change(const Context& ctx, const ChangeFunc& fn, Remedy remedy) const {
  return change(ctx, fn, remedy, nullptr);
}

// Runs the common path with an empty change, so what gets applied is the saved state plus whatever
// the records still hold. The remedy is omitted, as it would name apply itself.
Changed Runner::Apply(const Context& ctx, const ApplyConfirm& confirm) const {
  return change(
      ctx, [](Install&) -> Result<void> { return Ok(); }, Remedy::Omit, &confirm);
}

// Goes through lock, repair, load, edit, check, optional confirmation, save, records, state and
// finish, in that order. Up to the save, a failure leaves the loaded files as they were unless a
// callback wrote to them. Recorded turns true once the state is stored: from then on a failure
// means a saved but unfinished change, and only then is a remedy added.
Changed Runner::change(const Context& ctx, const ChangeFunc& fn, Remedy remedy,
                       const ApplyConfirm* confirm) const {
  Changed out;
  // Taken before the state is loaded, so that the edit builds on what the previous holder wrote
  // and does not overwrite it with an older copy.
  auto lock = state::Acquire(ctx, Dir, Waiting);
  if (!lock) {
    out.Outcome = lock.error();
    return out;
  }
  if (Repair) {
    if (auto r = Repair(ctx, *lock); !r) {
      out.Outcome = r;
      return out;
    }
  }
  auto st = state::Load(Dir);
  if (!st) {
    out.Outcome = st.error();
    return out;
  }
  auto install = NewInstall(Dir, std::move(*st));
  if (!install) {
    out.Outcome = install.error();
    return out;
  }
  out.Install = std::move(*install);
  Install& in = *out.Install;
  in.Stack = Stack;
  if (auto r = fn(in); !r) {
    out.Outcome = r;
    return out;
  }
  if (auto r = checkRecords(ctx, in); !r) {
    out.Outcome = r;
    return out;
  }
  if (confirm) {
    // The plan of the state as this holder of the lock found it, not as it was before a wait.
    auto pendingForced = PendingForced(Dir);
    if (!pendingForced) {
      out.Outcome = pendingForced.error();
      return out;
    }
    auto pendingWork = PendingWork(Dir);
    if (!pendingWork) {
      out.Outcome = pendingWork.error();
      return out;
    }
    stack::Options options;
    // Matches the choice that finish makes when forced keys are waiting, so that the plan shown
    // includes the preflight that will run.
    if (!pendingForced->empty()) options.Preflight = stack::PreflightAlways;
    auto plan = Stack->Plan(ctx, in.State, options);
    if (!plan) {
      out.Outcome = plan.error();
      return out;
    }
    auto yes = (*confirm)(*plan, *pendingWork);
    // A refusal is a success with no Install and Recorded not set; callers tell it from a finished
    // apply by that. An error from the confirmation also drops the Install.
    if (!yes || !*yes) {
      out.Outcome = yes ? Ok() : Result<void>(yes.error());
      out.Install.reset();
      return out;
    }
  }
  if (auto r = in.save(); !r) {
    out.Outcome = r;
    return out;
  }
  // The forced keys, the work and the state are written before the stack is touched: when
  // bringing it in line fails, the records hold the change and a later `zarnu apply` finishes
  // the job.
  auto forced = recordForced(in);
  if (!forced) {
    out.Outcome = forced.error();
    return out;
  }
  std::vector<Work> earlier;
  auto work = recordWork(in, earlier);
  if (!work) {
    out.Outcome = work.error();
    return out;
  }
  auto written = lock->Update([&in](state::State& s) -> Result<void> {
    s = in.State;
    return Ok();
  });
  if (!written) {
    out.Outcome = written.error();
    return out;
  }
  // Continues with the state as Update returned it, so that finish applies what was stored.
  in.State = std::move(*written);
  out.Recorded = true;
  Step failed = Step::Apply;
  out.Outcome = finish(ctx, in, *forced, earlier, out.Plan, failed);
  if (!out.Outcome && remedy == Remedy::Name) {
    out.Outcome = withRemedy(out.Outcome.error(), Dir, failed == Step::Hook);
  }
  // Covers the work of earlier runs as well as this change's own, since it is the union from
  // recordWork.
  if (out.Outcome) out.Finished = std::move(*work);
  return out;
}

// Sets up an install that has no state yet: files and records first, then the state, then the
// lock, then finish. Leftover work from an attempt that failed is picked up through earlier, as in
// a change. Errors go back without a remedy, and the failed step is not reported.
Result<stack::Plan> Runner::First(const Context& ctx, Install& install) const {
  install.Stack = Stack;
  if (auto r = checkRecords(ctx, install); !r) return r.error();
  if (auto r = install.save(); !r) return r.error();
  auto forced = recordForced(install);
  if (!forced) return forced.error();
  std::vector<Work> earlier;
  if (auto r = recordWork(install, earlier); !r) return r.error();
  if (auto r = state::Create(ctx, Dir, install.State); !r) return r.error();
  auto lock = state::Acquire(ctx, Dir, Waiting);
  if (!lock) return lock.error();
  stack::Plan plan;
  Step failed = Step::Apply;
  if (auto r = finish(ctx, install, *forced, earlier, plan, failed); !r) return r.error();
  return plan;
}

// Runs the before hooks, the stack's apply, the after hooks and the volume removals, then deletes
// the work record. A failure at any point skips the rest, so the record survives it. On failure,
// failed tells the caller which remedy fits: Apply when recorded state or work covers the rest,
// Hook when the same command has to run again.
Result<void> Runner::finish(const Context& ctx, Install& install,
                            const std::vector<std::string>& forced,
                            const std::vector<Work>& earlier, stack::Plan& plan,
                            Step& failed) const {
  // Work that failed is recorded: apply repeats it, so its remedy is apply's.
  auto hookFailure = [&failed](const Error& e) -> Result<void> {
    failed = e.Find<workFailed>() != nullptr ? Step::Apply : Step::Hook;
    return e;
  };
  std::vector<Hook> before, after;
  for (const auto& w : earlier) {
    auto s = scheduledWork(install, w.Name);
    if (!s) continue;
    (s->When == Phase::Before ? before : after).push_back(std::move(s->Run));
  }
  // Hooks of earlier work were put in first, so that they run ahead of this change's hooks in both
  // phases.
  before.insert(before.end(), install.Before.begin(), install.Before.end());
  after.insert(after.end(), install.After.begin(), install.After.end());
  for (const auto& hook : before) {
    if (auto r = hook(ctx); !r) return hookFailure(r.error());
  }
  stack::Options options;
  if (!forced.empty()) {
    options.Preflight = stack::PreflightAlways;
    // The keys travel to the preflight as one comma-joined value, such as A,B,C.
    options.PreflightOverrides[std::string(kForceKeysVariable)] = base::Join(forced, ",");
    // The app has taken them: they need not wait for another apply.
    options.AfterPreflight = [this](const Context&) -> Result<void> {
      std::error_code ec;
      // A file that is already gone is no error for fs::remove. If the apply fails before this
      // point, the file stays and recordForced hands the keys to the next run.
      fs::remove(PendingForcedPath(Dir), ec);
      if (ec) return Errorf("removing {}: {}", PendingForcedPath(Dir), ec.message());
      return Ok();
    };
  }
  bool hookFailed = false;
  if (!install.AfterSqld.empty()) {
    // The stack reports its own failures and a hook's through the same error, so the flag is what
    // tells them apart afterwards. Both captures are references to objects that must live until
    // Apply returns.
    options.AfterSqld = [&install, &hookFailed](const Context& c) -> Result<void> {
      for (const auto& hook : install.AfterSqld) {
        if (auto r = hook(c); !r) {
          hookFailed = true;
          return r;
        }
      }
      return Ok();
    };
  }
  failed = Step::Apply;
  auto applied = Stack->Apply(ctx, install.State, options);
  if (!applied) {
    if (hookFailed) failed = Step::Hook;
    // A failed apply may carry its plan inside the error; copying it out gives the caller a plan
    // despite the failure.
    if (const auto* carried = applied.error().Find<stack::Plan>()) plan = *carried;
    return applied.error();
  }
  plan = *applied;
  for (const auto& hook : after) {
    if (auto r = hook(ctx); !r) return hookFailure(r.error());
  }
  // The purge list is not in the record files, so a failed removal calls for the same command
  // again. Volumes go after everything else, which keeps their data if an earlier step fails.
  failed = Step::Hook;
  for (const auto& volume : install.Purge) {
    auto r = Stack->Engine->VolumeRemove(ctx, volume, stack::Force::Yes);
    // A volume that no longer exists counts as removed, so a repeated run passes over those
    // already purged.
    if (!r && !r.error().Is(stack::ErrNotFound)) {
      return Errorf("removing volume {}: {}", volume, r.error());
    }
  }
  // Everything is done: nothing waits for another change or an apply.
  std::error_code ec;
  fs::remove(PendingWorkPath(Dir), ec);
  if (ec) return Errorf("removing {}: {}", PendingWorkPath(Dir), ec.message());
  return Ok();
}

}  // namespace zarnu::components
