#include "internal/stack/engine.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/text.h"
#include "internal/docker/docker.h"
#include "internal/http/http.h"

namespace zarnu::stack {

const Error ErrNotFound("not found");
const Error ErrConflict("conflict");

namespace {

using json = nlohmann::json;  // std::map inside: every object's keys in ascending order

// The Engine API of the oldest engines still met: what an engine that names no version speaks.
constexpr std::string_view kFallbackAPIVersion = "1.24";
// Most answers come at once; creating a container from a large image on a slow storage driver,
// or stopping one with a long stop time-out, keeps the engine silent for a while.
constexpr auto kStall = std::chrono::minutes(5);
constexpr size_t kMaxAnswer = 64u << 20;

// ---------------------------------------------------------------------------------------------
// JSON of the settings

json strings(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json portMap(const PortMap& m) {
  json o = json::object();
  for (const auto& [port, bindings] : m) {
    json a = json::array();
    for (const auto& b : bindings) a.push_back({{"HostIp", b.HostIP}, {"HostPort", b.HostPort}});
    o[port] = std::move(a);
  }
  return o;
}

json configObject(const Config& c) {
  json o = json::object();
  o["Image"] = c.Image;
  if (c.Cmd) o["Cmd"] = strings(*c.Cmd);
  if (c.Entrypoint) o["Entrypoint"] = strings(*c.Entrypoint);
  if (!c.Env.empty()) o["Env"] = strings(c.Env);
  if (!c.User.empty()) o["User"] = c.User;
  if (!c.Labels.empty()) o["Labels"] = c.Labels;
  if (!c.ExposedPorts.empty()) {
    json ports = json::object();
    for (const auto& p : c.ExposedPorts) ports[p] = json::object();
    o["ExposedPorts"] = std::move(ports);
  }
  if (c.Healthcheck) {
    const auto& h = *c.Healthcheck;
    json hc = json::object();
    hc["Test"] = strings(h.Test);
    // The engine takes these in nanoseconds.
    if (h.Interval.count() != 0) hc["Interval"] = h.Interval.count();
    if (h.Timeout.count() != 0) hc["Timeout"] = h.Timeout.count();
    if (h.StartPeriod.count() != 0) hc["StartPeriod"] = h.StartPeriod.count();
    if (h.Retries != 0) hc["Retries"] = h.Retries;
    o["Healthcheck"] = std::move(hc);
  }
  if (c.StopTimeout) o["StopTimeout"] = *c.StopTimeout;
  if (c.Tty) o["Tty"] = true;
  return o;
}

json hostConfigObject(const HostConfig& h) {
  json o = json::object();
  if (!h.PortBindings.empty()) o["PortBindings"] = portMap(h.PortBindings);
  if (!h.Mounts.empty()) {
    json a = json::array();
    for (const auto& m : h.Mounts) {
      a.push_back(
          {{"Type", m.Type}, {"Source", m.Source}, {"Target", m.Target}, {"ReadOnly", m.ReadOnly}});
    }
    o["Mounts"] = std::move(a);
  }
  if (!h.RestartPolicy.Name.empty()) {
    o["RestartPolicy"] = {{"Name", h.RestartPolicy.Name},
                          {"MaximumRetryCount", h.RestartPolicy.MaximumRetryCount}};
  }
  if (!h.NetworkMode.empty()) o["NetworkMode"] = h.NetworkMode;
  return o;
}

json networkingConfigObject(const NetworkingConfig& n) {
  json endpoints = json::object();
  for (const auto& [name, e] : n.EndpointsConfig) {
    json ep = json::object();
    if (!e.Aliases.empty()) ep["Aliases"] = strings(e.Aliases);
    endpoints[name] = std::move(ep);
  }
  json o = json::object();
  if (!endpoints.empty()) o["EndpointsConfig"] = std::move(endpoints);
  return o;
}

// Readers that take null and missing members as empty, as the engine leaves many out.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool boolean(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
int64_t integer(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
const json* object(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}
std::vector<std::string> strList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}
std::optional<std::vector<std::string>> optList(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  return strList(j, key);
}
std::map<std::string, std::string> strMap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  if (const json* o = object(j, key)) {
    for (const auto& [k, v] : o->items()) {
      if (v.is_string()) out[k] = v.get<std::string>();
    }
  }
  return out;
}

PortMap readPortMap(const json* o) {
  PortMap out;
  if (!o) return out;
  for (const auto& [port, bindings] : o->items()) {
    auto& list = out[port];
    if (!bindings.is_array()) continue;
    for (const auto& b : bindings) {
      if (b.is_object()) list.push_back({str(b, "HostIp"), str(b, "HostPort")});
    }
  }
  return out;
}

Config readConfig(const json& j) {
  Config c;
  c.Image = str(j, "Image");
  c.Cmd = optList(j, "Cmd");
  c.Entrypoint = optList(j, "Entrypoint");
  c.Env = strList(j, "Env");
  c.User = str(j, "User");
  c.Labels = strMap(j, "Labels");
  if (const json* ports = object(j, "ExposedPorts")) {
    for (const auto& [p, v] : ports->items()) c.ExposedPorts.insert(p);
  }
  if (const json* h = object(j, "Healthcheck")) {
    HealthConfig hc;
    hc.Test = strList(*h, "Test");
    hc.Interval = Duration(integer(*h, "Interval"));
    hc.Timeout = Duration(integer(*h, "Timeout"));
    hc.StartPeriod = Duration(integer(*h, "StartPeriod"));
    hc.Retries = static_cast<int>(integer(*h, "Retries"));
    c.Healthcheck = std::move(hc);
  }
  if (auto it = j.find("StopTimeout"); it != j.end() && it->is_number_integer()) {
    c.StopTimeout = it->get<int>();
  }
  c.Tty = boolean(j, "Tty");
  return c;
}

HostConfig readHostConfig(const json& j) {
  HostConfig h;
  h.PortBindings = readPortMap(object(j, "PortBindings"));
  if (auto it = j.find("Mounts"); it != j.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      h.Mounts.push_back(
          {str(m, "Type"), str(m, "Source"), str(m, "Target"), boolean(m, "ReadOnly")});
    }
  }
  if (const json* r = object(j, "RestartPolicy")) {
    h.RestartPolicy = {str(*r, "Name"), static_cast<int>(integer(*r, "MaximumRetryCount"))};
  }
  h.NetworkMode = str(j, "NetworkMode");
  return h;
}

ContainerJSON readContainer(const json& j) {
  ContainerJSON c;
  c.ID = str(j, "Id");
  c.Name = str(j, "Name");
  c.Image = str(j, "Image");
  if (const json* s = object(j, "State")) {
    ContainerState st;
    st.Status = str(*s, "Status");
    st.Running = boolean(*s, "Running");
    st.Restarting = boolean(*s, "Restarting");
    st.ExitCode = static_cast<int>(integer(*s, "ExitCode"));
    st.Error = str(*s, "Error");
    if (const json* h = object(*s, "Health")) st.Health = Health{str(*h, "Status")};
    st.StartedAt = str(*s, "StartedAt");
    c.State = std::move(st);
  }
  if (const json* cfg = object(j, "Config")) c.Config = readConfig(*cfg);
  if (const json* h = object(j, "HostConfig")) c.HostConfig = readHostConfig(*h);
  if (const json* n = object(j, "NetworkSettings")) {
    c.NetworkSettings = NetworkSettings{readPortMap(object(*n, "Ports"))};
  }
  c.RestartCount = static_cast<int>(integer(j, "RestartCount"));
  return c;
}

// ---------------------------------------------------------------------------------------------
// Requests

// Compares two API versions ("1.41" and "1.47") by their numbers.
bool olderVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<int> out;
    for (const auto& p : base::Split(v, ".")) out.push_back(std::atoi(p.c_str()));
    return out;
  };
  return parts(a) < parts(b);
}

// The JSON the engine reads. Bytes that are not UTF-8 become U+FFFD, as the engine's own
// encoder writes them, instead of throwing.
std::string wire(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The engine's refusal with its message, recognisable as not found (404) or a conflict (409).
Error refused(int status, std::string message) {
  std::string text = "Error response from daemon: " + message;
  EngineError detail{status, std::move(message)};
  if (status == 404) return Error(text, ErrNotFound).With(detail);
  if (status == 409) return Error(text, ErrConflict).With(detail);
  return Error(text).With(detail);
}

// The engine's refusal as an error: its message from the JSON answer, else the body's text.
Error refusal(int status, std::string_view body) {
  std::string message;
  json j = json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) message = str(j, "message");
  if (message.empty()) message = std::string(base::TrimSpace(body));
  if (message.empty()) message = fmt::format("the engine answered with status {}", status);
  return refused(status, std::move(message));
}

bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// message with the value of every entry of env ("KEY=VALUE") that it quotes replaced by
// "[redacted]": the environment holds the suite's secrets. After "KEY=" the value is looked for
// as it is and in the escaped form of a quoted text; when neither stands there, everything up to
// the next unescaped double quote (or the end) goes.
std::string redactEnv(std::string message, const std::vector<std::string>& env) {
  constexpr std::string_view kRedacted = "[redacted]";
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) continue;
    const std::string key = entry.substr(0, eq + 1);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    std::string escaped = base::Quote(value);
    escaped = escaped.substr(1, escaped.size() - 2);
    for (size_t at = message.find(key); at != std::string::npos; at = message.find(key, at)) {
      if (at > 0 && keyChar(message[at - 1])) {
        at += key.size();
        continue;
      }
      const size_t start = at + key.size();
      std::string_view rest = std::string_view(message).substr(start);
      size_t length = 0;
      if (rest.starts_with(value)) {
        length = value.size();
      } else if (rest.starts_with(escaped)) {
        length = escaped.size();
      } else {
        while (length < rest.size() && rest[length] != '"') length += rest[length] == '\\' ? 2 : 1;
        length = std::min(length, rest.size());
      }
      message.replace(start, length, kRedacted);
      at = start + kRedacted.size();
    }
  }
  return message;
}

// A refusal whose message quotes an entry of env, with the values left out.
Error withoutEnv(const Error& err, const std::vector<std::string>& env) {
  const auto* d = err.Find<EngineError>();
  if (!d) return err;
  std::string message = redactEnv(d->Message, env);
  if (message == d->Message) return err;
  return refused(d->Status, std::move(message));
}

struct Call {
  std::string method = "GET";
  std::string path;  // after the version prefix: "/containers/json"
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<json> body;
};

// Reads exactly n bytes, or fewer at the end of the body.
Result<std::string> readUpTo(http::ResponseStream& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(out.data() + got, n - got);
    if (!r) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// A log stream in the engine's framing: an 8-byte header (the stream, three zero bytes and the
// payload's length, big-endian) before each payload.
class multiplexedLog : public LogStream {
 public:
  explicit multiplexedLog(std::unique_ptr<http::ResponseStream> s) : s_(std::move(s)) {}
  Result<std::optional<LogChunk>> Next() override {
    for (;;) {
      auto head = readUpTo(*s_, 8);
      if (!head) return Errorf("reading the log: {}", head.error());
      if (head->empty()) return std::optional<LogChunk>();
      if (head->size() < 8) return Error("reading the log: the stream ended inside a frame");
      auto byte = [&](int i) {
        return static_cast<uint32_t>(static_cast<unsigned char>((*head)[i]));
      };
      uint32_t size = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
      auto data = readUpTo(*s_, size);
      if (!data) return Errorf("reading the log: {}", data.error());
      if (data->size() < size) return Error("reading the log: the stream ended inside a frame");
      int stream = static_cast<int>(byte(0));
      if (stream == 3) return Errorf("reading the log: the engine reported: {}", *data);
      if (size == 0) continue;
      return std::optional<LogChunk>(LogChunk{stream == 2 ? 2 : 1, std::move(*data)});
    }
  }

 private:
  std::unique_ptr<http::ResponseStream> s_;
};

// The log of a container with a terminal: one stream, as it is.
class rawLog : public LogStream {
 public:
  explicit rawLog(std::unique_ptr<http::ResponseStream> s) : s_(std::move(s)) {}
  Result<std::optional<LogChunk>> Next() override {
    std::string buf(32 * 1024, '\0');
    auto r = s_->Read(buf.data(), buf.size());
    if (!r) return Errorf("reading the log: {}", r.error());
    if (*r == 0) return std::optional<LogChunk>();
    buf.resize(*r);
    return std::optional<LogChunk>(LogChunk{1, std::move(buf)});
  }

 private:
  std::unique_ptr<http::ResponseStream> s_;
};

class waiter : public ContainerWaiter {
 public:
  waiter(std::unique_ptr<http::ResponseStream> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  Result<WaitResponse> Wait() override {
    auto body = s_->ReadAll(kMaxAnswer);
    if (!body) return body.error();
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Errorf("the engine's answer to the wait for {} is not JSON", name_);
    }
    WaitResponse w;
    w.StatusCode = integer(j, "StatusCode");
    if (const json* e = object(j, "Error")) w.Error = str(*e, "Message");
    return w;
  }

 private:
  std::unique_ptr<http::ResponseStream> s_;
  std::string name_;
};

// "name:tag@sha256:…" as the engine's pull takes it: the name, and the digest in place of the
// tag (a tag beside a digest names nothing more); "latest" when neither is given.
std::pair<std::string, std::string> pullTarget(const std::string& reference) {
  std::string name = reference;
  std::string digest;
  if (auto at = name.find('@'); at != std::string::npos) {
    digest = name.substr(at + 1);
    name.resize(at);
  }
  std::string tag;
  auto colon = name.rfind(':');
  auto slash = name.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    tag = name.substr(colon + 1);
    name.resize(colon);
  }
  if (!digest.empty()) return {name, digest};
  return {name, tag.empty() ? "latest" : tag};
}

class dockerEngine : public Engine {
 public:
  dockerEngine(std::string host, std::string base, http::Client client, http::Client waits,
               std::string version)
      : host_(std::move(host)),
        base_(std::move(base)),
        client_(std::move(client)),
        waits_(std::move(waits)),
        version_(std::move(version)) {}

  Result<std::string> ContainerCreate(const Context& ctx, const Config& config,
                                      const HostConfig& host, const NetworkingConfig& network,
                                      const std::string& name) override {
    json body = configObject(config);
    body["HostConfig"] = hostConfigObject(host);
    body["NetworkingConfig"] = networkingConfigObject(network);
    auto r = do_(ctx, {"POST", "/containers/create", {{"name", name}}, std::move(body)});
    if (!r) return withoutEnv(r.error(), config.Env);
    auto j = decode(*r, "creating the container");
    if (!j) return j.error();
    return str(*j, "Id");
  }

  Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) override {
    auto r = do_(ctx, {"GET", "/containers/" + http::Escape(name) + "/json"});
    if (!r) return r.error();
    auto j = decode(*r, "inspecting the container");
    if (!j) return j.error();
    return readContainer(*j);
  }

  Result<std::vector<ContainerSummary>> ContainerList(
      const Context& ctx, const ContainerListOptions& options) override {
    Call c{"GET", "/containers/json"};
    if (options.All) c.query.push_back({"all", "1"});
    if (!options.Labels.empty()) {
      json labels = json::object();
      for (const auto& l : options.Labels) labels[l] = true;
      c.query.push_back({"filters", wire(json{{"label", labels}})});
    }
    auto r = do_(ctx, c);
    if (!r) return r.error();
    auto j = decode(*r, "listing the containers");
    if (!j) return j.error();
    std::vector<ContainerSummary> out;
    if (!j->is_array()) return out;
    for (const auto& e : *j) {
      if (!e.is_object()) continue;
      out.push_back({str(e, "Id"), strList(e, "Names"), str(e, "Image"), strMap(e, "Labels"),
                     str(e, "State"), str(e, "Status")});
    }
    return out;
  }

  Result<std::unique_ptr<LogStream>> ContainerLogs(const Context& ctx, const std::string& name,
                                                   const LogsOptions& options) override {
    // Older engines do not say how a log is framed: a container with a terminal has one raw
    // stream, every other the multiplexed one.
    auto c = ContainerInspect(ctx, name);
    if (!c) return c.error();
    Call call{"GET", "/containers/" + http::Escape(name) + "/logs"};
    call.query = {{"stdout", options.ShowStdout ? "1" : "0"},
                  {"stderr", options.ShowStderr ? "1" : "0"},
                  {"tail", options.Tail.empty() ? "all" : options.Tail}};
    if (options.Follow) call.query.push_back({"follow", "1"});
    if (options.Since) {
      // Seconds and nanoseconds since the epoch, as the engine takes them.
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(options.Since->time_since_epoch())
              .count();
      call.query.push_back({"since", fmt::format("{}.{:09d}", ns / 1000000000, ns % 1000000000)});
    }
    auto s = stream(ctx, options.Follow ? waits_ : client_, call);
    if (!s) return s.error();
    if (c->Config.Tty) return std::unique_ptr<LogStream>(std::make_unique<rawLog>(std::move(*s)));
    return std::unique_ptr<LogStream>(std::make_unique<multiplexedLog>(std::move(*s)));
  }

  Result<void> ContainerRemove(const Context& ctx, const std::string& name, Force force) override {
    Call c{"DELETE", "/containers/" + http::Escape(name)};
    if (force == Force::Yes) c.query.push_back({"force", "1"});
    return done(do_(ctx, c));
  }

  Result<void> ContainerRename(const Context& ctx, const std::string& name,
                               const std::string& newName) override {
    return done(
        do_(ctx, {"POST", "/containers/" + http::Escape(name) + "/rename", {{"name", newName}}}));
  }

  Result<void> ContainerRestart(const Context& ctx, const std::string& name) override {
    auto r = do_(ctx, {"POST", "/containers/" + http::Escape(name) + "/restart"});
    if (!r) return withoutOwnEnv(ctx, name, r.error());
    return Ok();
  }

  Result<void> ContainerStart(const Context& ctx, const std::string& name) override {
    auto r = do_(ctx, {"POST", "/containers/" + http::Escape(name) + "/start"});
    if (!r) return withoutOwnEnv(ctx, name, r.error());
    return Ok();
  }

  Result<void> ContainerStop(const Context& ctx, const std::string& name) override {
    return done(do_(ctx, {"POST", "/containers/" + http::Escape(name) + "/stop"}));
  }

  Result<std::unique_ptr<ContainerWaiter>> ContainerWait(const Context& ctx,
                                                         const std::string& name,
                                                         const std::string& condition) override {
    // The engine sends the answer's header once the wait is registered and the body when the
    // container exits; the wait may last as long as the container runs.
    auto s =
        stream(ctx, waits_,
               {"POST", "/containers/" + http::Escape(name) + "/wait", {{"condition", condition}}});
    if (!s) return s.error();
    return std::unique_ptr<ContainerWaiter>(std::make_unique<waiter>(std::move(*s), name));
  }

  Result<std::string> ExecCreate(const Context& ctx, const std::string& container,
                                 const std::vector<std::string>& cmd) override {
    json body = {{"Cmd", strings(cmd)},
                 {"AttachStdin", false},
                 {"AttachStdout", false},
                 {"AttachStderr", false}};
    auto r = do_(ctx, {"POST", "/containers/" + http::Escape(container) + "/exec", {}, body});
    if (!r) return r.error();
    auto j = decode(*r, "creating the exec");
    if (!j) return j.error();
    return str(*j, "Id");
  }

  Result<ExecInspectResult> ExecInspect(const Context& ctx, const std::string& id) override {
    auto r = do_(ctx, {"GET", "/exec/" + http::Escape(id) + "/json"});
    if (!r) return r.error();
    auto j = decode(*r, "inspecting the exec");
    if (!j) return j.error();
    return ExecInspectResult{boolean(*j, "Running"), static_cast<int>(integer(*j, "ExitCode"))};
  }

  Result<void> ExecStart(const Context& ctx, const std::string& id) override {
    return done(do_(ctx, {"POST",
                          "/exec/" + http::Escape(id) + "/start",
                          {},
                          json{{"Detach", true}, {"Tty", false}}}));
  }

  Result<ImageInspectResult> ImageInspect(const Context& ctx,
                                          const std::string& reference) override {
    // The engine takes the reference as it is written, slashes, colons and "@" included;
    // anything else is escaped, so that a "?" or "#" cannot end the path.
    std::string path = "/images/";
    for (char c : reference) {
      if (c == '/' || c == ':' || c == '@') {
        path += c;
      } else {
        path += http::Escape(std::string_view(&c, 1));
      }
    }
    auto r = do_(ctx, {"GET", path + "/json"});
    if (!r) return r.error();
    auto j = decode(*r, "inspecting the image");
    if (!j) return j.error();
    return ImageInspectResult{str(*j, "Id")};
  }

  Result<void> ImagePull(const Context& ctx, const std::string& reference) override {
    auto [name, tag] = pullTarget(reference);
    auto s = stream(ctx, waits_, {"POST", "/images/create", {{"fromImage", name}, {"tag", tag}}});
    if (!s) return s.error();
    // The engine answers 200 at once and reports how the pull went in a stream of JSON
    // messages, a failure among them.
    std::string pending;
    std::string buf(16 * 1024, '\0');
    auto check = [](std::string_view line) -> Result<void> {
      line = base::TrimSpace(line);
      if (line.empty()) return Ok();
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return Ok();
      std::string message = str(j, "error");
      if (const json* d = object(j, "errorDetail"); d && message.empty()) {
        message = str(*d, "message");
      }
      if (!message.empty() || j.contains("error")) {
        if (message.empty()) message = "the engine reported a failed pull";
        return Error(message);
      }
      return Ok();
    };
    for (;;) {
      auto n = (*s)->Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      pending.append(buf.data(), *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (auto r = check(std::string_view(pending).substr(start, nl - start)); !r) return r;
      }
      pending.erase(0, start);
    }
    return check(pending);
  }

  Result<std::string> NetworkCreate(const Context& ctx, const std::string& name,
                                    const std::string& driver,
                                    const std::map<std::string, std::string>& labels) override {
    json body = {{"Name", name}, {"Driver", driver}, {"CheckDuplicate", true}};
    if (!labels.empty()) body["Labels"] = labels;
    auto r = do_(ctx, {"POST", "/networks/create", {}, body});
    if (!r) return r.error();
    auto j = decode(*r, "creating the network");
    if (!j) return j.error();
    return str(*j, "Id");
  }

  Result<NetworkResource> NetworkInspect(const Context& ctx, const std::string& name) override {
    auto r = do_(ctx, {"GET", "/networks/" + http::Escape(name)});
    if (!r) return r.error();
    auto j = decode(*r, "inspecting the network");
    if (!j) return j.error();
    return NetworkResource{str(*j, "Id"), str(*j, "Name"), str(*j, "Driver"), strMap(*j, "Labels")};
  }

  Result<void> VolumeCreate(const Context& ctx, const std::string& name,
                            const std::map<std::string, std::string>& labels) override {
    json body = {{"Name", name}};
    if (!labels.empty()) body["Labels"] = labels;
    return done(do_(ctx, {"POST", "/volumes/create", {}, body}));
  }

  Result<void> VolumeRemove(const Context& ctx, const std::string& name, Force force) override {
    Call c{"DELETE", "/volumes/" + http::Escape(name)};
    if (force == Force::Yes) c.query.push_back({"force", "1"});
    return done(do_(ctx, c));
  }

  Result<std::vector<std::string>> VolumeList(const Context& ctx) override {
    auto r = do_(ctx, {"GET", "/volumes"});
    if (!r) return r.error();
    auto j = decode(*r, "listing the volumes");
    if (!j) return j.error();
    std::vector<std::string> out;
    // An engine without volumes answers "Volumes": null.
    if (!j->is_object() || !j->contains("Volumes") || !(*j)["Volumes"].is_array()) return out;
    for (const auto& v : (*j)["Volumes"]) {
      if (v.is_object()) out.push_back(str(v, "Name"));
    }
    return out;
  }

 private:
  // The API version to speak: the one the environment names, else the older of this client's
  // newest and the engine's own, learnt from a ping before the first request.
  Result<std::string> version(const Context& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!version_.empty()) return version_;
    http::Request req;
    req.url = base_ + "/_ping";
    auto r = client_.Do(ctx, std::move(req));
    if (!r) return Errorf("the Docker Engine at {} does not answer: {}", host_, r.error());
    std::string engine(kFallbackAPIVersion);
    if (auto v = r->headers.Get("API-Version"); v && !v->empty()) engine = *v;
    version_ = olderVersion(engine, kMaxAPIVersion) ? engine : std::string(kMaxAPIVersion);
    return version_;
  }

  Result<http::Request> request(const Context& ctx, const Call& c) {
    auto v = version(ctx);
    if (!v) return v.error();
    http::Request req;
    req.method = c.method;
    req.url = base_ + "/v" + *v + c.path;
    if (!c.query.empty()) req.url += "?" + http::EncodeQuery(c.query);
    if (c.body) {
      req.body = wire(*c.body);
      req.headers.Set("Content-Type", "application/json");
    } else if (c.method == "POST") {
      req.content_length = 0;
    }
    return req;
  }

  // One exchange; a refusal (a status of 400 or more) is an error.
  Result<http::Response> do_(const Context& ctx, const Call& c) {
    auto req = request(ctx, c);
    if (!req) return req.error();
    auto r = client_.Do(ctx, std::move(*req));
    if (!r) return r.error();
    if (r->status >= 400) return refusal(r->status, r->body);
    return r;
  }

  // An exchange whose body is read as it comes; a refusal is read whole and is an error.
  Result<std::unique_ptr<http::ResponseStream>> stream(const Context& ctx,
                                                       const http::Client& client, const Call& c) {
    auto req = request(ctx, c);
    if (!req) return req.error();
    auto s = client.Stream(ctx, std::move(*req));
    if (!s) return s.error();
    if ((*s)->status >= 400) {
      auto body = (*s)->ReadAll(kMaxAnswer);
      return refusal((*s)->status, body ? *body : std::string());
    }
    return s;
  }

  // A refusal to run a container may quote its environment, which the engine knows: the
  // values are left out of the error.
  Error withoutOwnEnv(const Context& ctx, const std::string& name, const Error& err) {
    if (!err.Find<EngineError>()) return err;
    auto c = ContainerInspect(ctx, name);
    if (!c) return err;
    return withoutEnv(err, c->Config.Env);
  }

  // Success for any answer below 400, 304 (already started or stopped) included.
  static Result<void> done(const Result<http::Response>& r) {
    if (!r) return r.error();
    return Ok();
  }

  static Result<json> decode(const http::Response& r, std::string_view what) {
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return Errorf("{}: the engine's answer is not JSON", what);
    return j;
  }

  std::string host_;  // DOCKER_HOST as given, for messages
  std::string base_;  // "http://docker", "https://host:2376"
  http::Client client_;
  // No stall or overall limit: waits, followed logs and pulls last as long as they do.
  http::Client waits_;
  std::mutex mu_;
  std::string version_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string ConfigJSON(const Config& c) { return wire(configObject(c)); }
std::string HostConfigJSON(const HostConfig& h) { return wire(hostConfigObject(h)); }
std::string NetworkingConfigJSON(const NetworkingConfig& n) {
  return wire(networkingConfigObject(n));
}

Result<std::shared_ptr<Engine>> Connect(Duration callLimit) {
  auto endpoint = docker::EndpointFromEnv();
  if (!endpoint) return endpoint.error();
  const std::string& host = endpoint->host;
  http::Options options = endpoint->options;
  options.max_redirects = 0;
  options.stall_timeout = kStall;
  // A peer that drips a byte now and then never stalls; the overall limit ends such a call.
  options.timeout = callLimit;
  auto client = http::Client::New(options);
  if (!client) return Errorf("connecting to the Docker Engine at {}: {}", host, client.error());
  options.stall_timeout = std::chrono::nanoseconds::zero();
  options.timeout = std::chrono::nanoseconds::zero();
  auto waits = http::Client::New(options);
  if (!waits) return Errorf("connecting to the Docker Engine at {}: {}", host, waits.error());
  return std::shared_ptr<Engine>(std::make_shared<dockerEngine>(
      host, endpoint->base_url, std::move(*client), std::move(*waits), env("DOCKER_API_VERSION")));
}

}  // namespace zarnu::stack
