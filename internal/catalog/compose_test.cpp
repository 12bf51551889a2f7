/*
 * Checks LoadProject from the outside: each test hands it YAML text held in memory and compares
 * the returned model, or the whole error message, with an expected one. Most tests go through two
 * helpers, loadText, which fixes the options, and loadService, which wraps a few lines in a
 * complete file and returns its one service. Tests about the project name or a cancelled context
 * call LoadProject directly, because loadText already sets a name and a live context. Expected
 * errors hold line numbers, so the fixed text put in front of a case is part of what the case
 * checks.
 */
#include "internal/catalog/compose.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/text.h"

namespace zarnu::catalog {

// Readable failures for whole-model comparisons.
void PrintTo(const PortConfig& p, std::ostream* os) {
  *os << "{" << p.HostIP << " : " << p.Published << " -> " << p.Target << "/" << p.Protocol << "}";
}
// GoogleTest finds PrintTo through the argument's namespace, so these overloads have to stay in
// zarnu::catalog itself, next to the types they print. An anonymous volume shows an empty source
// as two spaces: "{volume  -> /cache}".
void PrintTo(const ServiceVolumeConfig& v, std::ostream* os) {
  *os << "{" << v.Type << " " << v.Source << " -> " << v.Target << (v.ReadOnly ? " ro" : "") << "}";
}
// The optional entry of the EnvFiles test prints as "{/b.env raw}"; a required one has " required"
// after its path.
void PrintTo(const EnvFile& f, std::ostream* os) {
  *os << "{" << f.Path << (f.Required ? " required" : "") << " " << f.Format << "}";
}

namespace {

using namespace std::chrono_literals;

const char kHead[] = "name: zarnu\nvolumes: {data: {name: zarnu-data}}\nnetworks: {zarnu: {}}\n";

// The fixed project name lets a text without "name" load, and the working folder /srv/work is
// where expected paths such as /srv/work/conf come from. ConfigFile only views text, which stays
// alive until LoadProject has returned.
Result<Project> loadText(const std::string& text, std::map<std::string, std::string> env = {}) {
  LoadOptions o;
  o.ProjectName = "zarnu";
  o.WorkingDir = "/srv/work";
  o.Environment = std::move(env);
  return LoadProject(Context::Background(), ConfigFile{"test.yml", text}, o);
}

// The one service "s" of a file made of kHead and the service's body lines.
ServiceConfig loadService(const std::string& body, std::map<std::string, std::string> env = {}) {
  // The pieces are joined with "+" and not put into a format string, since the braces in kHead and
  // in many bodies would be read there as placeholders.
  auto p =
      loadText(std::string(kHead) + "services:\n  s:\n    image: busybox\n" + body, std::move(env));
  // ASSERT_* cannot be used in a function that returns a value, so a failed load is recorded with
  // ADD_FAILURE and an empty service goes back. The calling test then runs on, which is why
  // callers check that an entry exists before they index it.
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  return p->Services.at("s");
}

TEST(Interpolation, ReplacesVariablesInOnePass) {
  // Four of these values look like interpolation syntax themselves. If the result were scanned a
  // second time, BRACED would end as "value" and DOUBLE as "x$y".
  std::map<std::string, std::string> env = {
      {"SET", "value"},     {"EMPTY", ""},      {"DOLLAR", "a$b"},
      {"BRACED", "${SET}"}, {"DOUBLE", "x$$y"}, {"DEFAULTED", "${SET:-z}"},
  };
  // "$${SET}" shows that "$$" is taken as a pair first: it gives "$", and "{SET}" is then plain
  // text. In the last case the first "}" closes the expression, so the default is the text
  // "${SET", with no nesting.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"${SET}", "value"},
      {"pre-${SET}-post", "pre-value-post"},
      {"${UNSET}", ""},
      {"${SET:-fallback}", "value"},
      {"${EMPTY:-fallback}", "fallback"},
      {"${UNSET:-fallback}", "fallback"},
      {"${UNSET:-}", ""},
      {"${UNSET:-a:b c}", "a:b c"},
      {"$$", "$"},
      {"$${SET}", "${SET}"},
      {"cost $$5", "cost $5"},
      {"$$$$", "$$"},
      // What a variable brings in is never read again.
      {"${DOLLAR}", "a$b"},
      {"${BRACED}", "${SET}"},
      {"${DOUBLE}", "x$$y"},
      {"${DEFAULTED}", "${SET:-z}"},
      {"${UNSET:-${SET}", "${SET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Single quotes make YAML pass "$", braces and colons through unchanged, so the loader sees
    // exactly c.in. An input with a single quote in it would need that quote doubled.
    ServiceConfig s = loadService(fmt::format("    environment:\n      V: '{}'\n", c.in), env);
    // Without this check, operator[] below would insert a missing key with no value, and the
    // failure would look like a key declared without one.
    ASSERT_TRUE(s.Environment.contains("V"));
    EXPECT_EQ(s.Environment["V"], std::optional<std::string>(c.want));
  }
}

TEST(Interpolation, UsesOnlyTheGivenMap) {
  // The variable is really set in the process while the file loads, so a loader that fell back on
  // the process environment would give "ufrom-process" instead of "u".
  ASSERT_EQ(setenv("ZARNU_COMPOSE_TEST_VAR", "from-process", 1), 0);
  ServiceConfig s = loadService("    user: 'u${ZARNU_COMPOSE_TEST_VAR}'\n");
  unsetenv("ZARNU_COMPOSE_TEST_VAR");
  EXPECT_EQ(s.User, "u");
}

TEST(Interpolation, RefusesOtherForms) {
  // The message quotes the whole value first and then, for a form it cannot read, the offending
  // expression. The two look alike here because each such input is nothing but that expression.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$X", R"("$X": a lone "$"; write ${NAME}, ${NAME:-default}, or "$$" for a "$")"},
      {"a$", R"("a$": a lone "$"; write ${NAME}, ${NAME:-default}, or "$$" for a "$")"},
      {"${X", R"("${X": "${" is not closed)"},
      {"${}", R"("${}": cannot read "${}"; write ${NAME}, ${NAME:-default}, or "$$" for a "$")"},
      {"${X-d}",
       R"("${X-d}": cannot read "${X-d}"; write ${NAME}, ${NAME:-default}, or "$$" for a "$")"},
      {"${X:?must}",
       R"("${X:?must}": cannot read "${X:?must}"; write ${NAME}, ${NAME:-default}, or "$$" for a "$")"},
      {"${1X}",
       R"("${1X}": cannot read "${1X}"; write ${NAME}, ${NAME:-default}, or "$$" for a "$")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = loadText(
        fmt::format("{}services:\n  s:\n    image: busybox\n    user: '{}'\n", kHead, c.in));
    // Has to be fatal: the next line reads the error, which is there only when the load failed.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), fmt::format("test.yml:7: services.s.user: {}", c.want));
  }
}

TEST(Interpolation, LeavesKeysAlone) {
  // K is set in the map, so a loader that interpolated keys would produce the key "X".
  ServiceConfig s = loadService("    environment:\n      ${K}: v\n", {{"K", "X"}});
  // The expected map is in parentheses because the preprocessor splits macro arguments at commas
  // that only braces enclose.
  EXPECT_EQ(s.Environment, (std::map<std::string, std::optional<std::string>>{{"${K}", "v"}}));
}

TEST(Environment, TellsNullFromEmpty) {
  // Only a missing value and a plain "~" count as null. The quoted 'null' is text, and 8080 and
  // yes keep their spelling instead of turning into a number or a boolean.
  ServiceConfig m = loadService(
      "    environment:\n      NULL_KEY:\n      TILDE: ~\n      EMPTY: ''\n      TEXT: 'null'\n"
      "      NUMBER: 8080\n      WORD: yes\n");
  EXPECT_EQ(m.Environment, (std::map<std::string, std::optional<std::string>>{
                               {"NULL_KEY", std::nullopt},
                               {"TILDE", std::nullopt},
                               {"EMPTY", ""},
                               {"TEXT", "null"},
                               {"NUMBER", "8080"},
                               {"WORD", "yes"},
                           }));
  // In the list form the first "=" divides key from value, so "PAIR=a=b" gives the value "a=b". An
  // entry without any "=" has no value, while "EMPTY=" has an empty one.
  ServiceConfig l = loadService(
      "    environment:\n      - BARE\n      - EMPTY=\n      - PAIR=a=b\n      - X=${V}\n",
      {{"V", "1"}});
  EXPECT_EQ(l.Environment, (std::map<std::string, std::optional<std::string>>{
                               {"BARE", std::nullopt},
                               {"EMPTY", ""},
                               {"PAIR", "a=b"},
                               {"X", "1"},
                           }));
}

TEST(Labels, ReadsBothForms) {
  // Labels are plain strings, so a label without a value becomes "" in both forms, unlike an
  // environment key, which keeps the difference.
  EXPECT_EQ(loadService("    labels:\n      a: '1'\n      b:\n").Labels,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(loadService("    labels: [a=1, b]\n").Labels,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
}

TEST(Command, SplitsStringsAndKeepsLists) {
  // An absent command and an empty list must stay apart: nullopt against an empty vector. In the
  // last case YAML's single quotes leave the backslashes alone; inside the double quotes the word
  // splitter then turns \" into a quote and \$$ ends as one "$", while \n stays a backslash and an
  // n, as in a POSIX shell.
  struct Case {
    const char* yaml;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"", std::nullopt},
      {"    command: [a, 'b c']\n", std::vector<std::string>{"a", "b c"}},
      {"    command: []\n", std::vector<std::string>{}},
      {R"(    command: sh -c 'echo "$$x"'  "a b" c\ d)"
       "\n",
       std::vector<std::string>{"sh", "-c", "echo \"$x\"", "a b", "c d"}},
      {R"(    command: 'say "a \"q\" \$$ \n"')"
       "\n",
       std::vector<std::string>{"say", R"(a "q" $ \n)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(loadService(c.yaml).Command, c.want);
  }
  // A plain string for the entrypoint is split into words in the same way as a command.
  EXPECT_EQ(loadService("    entrypoint: /bin/x serve\n").Entrypoint,
            (std::vector<std::string>{"/bin/x", "serve"}));
}

TEST(Ports, ReadsShortAndLongSyntax) {
  struct Case {
    const char* entry;
    PortConfig want;
  } cases[] = {
      {"'3000'", {"", "", 3000, "tcp"}},
      {"3000", {"", "", 3000, "tcp"}},
      {"'8080:80'", {"", "8080", 80, "tcp"}},
      {"'127.0.0.1::9090'", {"127.0.0.1", "", 9090, "tcp"}},
      {"'127.0.0.1:${APP_PORT}:3000'", {"127.0.0.1", "4000", 3000, "tcp"}},
      {"'443:443/udp'", {"", "443", 443, "udp"}},
      {"'[::1]:8080:80'", {"::1", "8080", 80, "tcp"}},
      {"'::1:8080:80/sctp'", {"::1", "8080", 80, "sctp"}},
      {"{target: 3000}", {"", "", 3000, "tcp"}},
      {"{target: 443, published: 443, protocol: udp, host_ip: 0.0.0.0}",
       {"0.0.0.0", "443", 443, "udp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ServiceConfig s =
        loadService(fmt::format("    ports:\n      - {}\n", c.entry), {{"APP_PORT", "4000"}});
    // Stops the case before Ports[0] is read; the list is empty when loadService could not load
    // the file.
    ASSERT_EQ(s.Ports.size(), 1u);
    EXPECT_EQ(s.Ports[0], c.want);
  }
}

TEST(Volumes, ReadsShortAndLongSyntax) {
  // A lone "/cache" is a target, so it makes an anonymous volume and not a bind, despite its
  // leading slash. Relative sources are joined to /srv/work and normalized, which turns "../up"
  // into /srv/up. The long form goes by its declared type, so "rel" is a host path there without a
  // leading dot.
  struct Case {
    const char* entry;
    ServiceVolumeConfig want;
  } cases[] = {
      {"data:/data", {"volume", "data", "/data", false}},
      {"data:/data:ro", {"volume", "data", "/data", true}},
      {"data:/data:rw", {"volume", "data", "/data", false}},
      {"/srv/x:/x:ro", {"bind", "/srv/x", "/x", true}},
      {"./conf:/etc/conf", {"bind", "/srv/work/conf", "/etc/conf", false}},
      {"../up:/up", {"bind", "/srv/up", "/up", false}},
      {"/cache", {"volume", "", "/cache", false}},
      {"${SRC}:/data", {"volume", "data", "/data", false}},
      {"{type: bind, source: /a, target: /b, read_only: true}", {"bind", "/a", "/b", true}},
      {"{type: bind, source: rel, target: /b}", {"bind", "/srv/work/rel", "/b", false}},
      {"{type: volume, source: data, target: /d}", {"volume", "data", "/d", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ServiceConfig s =
        loadService(fmt::format("    volumes:\n      - {}\n", c.entry), {{"SRC", "data"}});
    ASSERT_EQ(s.Volumes.size(), 1u);
    EXPECT_EQ(s.Volumes[0], c.want);
  }
  // The same entry names a volume or a host folder by what the variable holds.
  EXPECT_EQ(loadService("    volumes: ['${SRC}:/data']\n", {{"SRC", "/srv/objects"}}).Volumes,
            (std::vector<ServiceVolumeConfig>{{"bind", "/srv/objects", "/data", false}}));
}

TEST(EnvFiles, ReadsShortAndLongEntries) {
  // A single string is read as a list of one, and an entry is required unless it says otherwise.
  // The test creates none of these files: loading records the demand and succeeds whether or not
  // they exist.
  EXPECT_EQ(loadService("    env_file: ${DIR}/.env\n", {{"DIR", "/opt/z"}}).EnvFiles,
            (std::vector<EnvFile>{{"/opt/z/.env", true, ""}}));
  EXPECT_EQ(
      loadService("    env_file:\n      - a.env\n      - path: /b.env\n        required: false\n"
                  "        format: raw\n")
          .EnvFiles,
      (std::vector<EnvFile>{{"/srv/work/a.env", true, ""}, {"/b.env", false, "raw"}}));
}

TEST(Networks, ReadsListsAndAliases) {
  // The network must be the one that kHead declares, or the load is refused. The list form, and a
  // key without a value further down, both mean membership without aliases.
  EXPECT_EQ(loadService("    networks: [zarnu]\n").Networks,
            (std::map<std::string, ServiceNetworkConfig>{{"zarnu", {}}}));
  EXPECT_EQ(loadService("    networks:\n      zarnu:\n        aliases: [a.x, b.x]\n").Networks,
            (std::map<std::string, ServiceNetworkConfig>{{"zarnu", {{"a.x", "b.x"}}}}));
  EXPECT_EQ(loadService("    networks:\n      zarnu:\n").Networks,
            (std::map<std::string, ServiceNetworkConfig>{{"zarnu", {}}}));
}

TEST(HealthCheck, ReadsItsFieldsAndAnchors) {
  // Service b takes its health check from a's through a YAML alias, so the two must compare equal.
  auto p = loadText(std::string(kHead) +
                    "services:\n"
                    "  a:\n"
                    "    image: busybox\n"
                    "    healthcheck: &check\n"
                    "      test: [CMD, sh, -c, 'test $$x']\n"
                    "      interval: 2s\n"
                    "      timeout: 1m30s\n"
                    "      retries: 30\n"
                    "      start_period: 1.5s\n"
                    "    stop_grace_period: 75s\n"
                    "  b:\n"
                    "    image: busybox\n"
                    "    healthcheck: *check\n"
                    "  c:\n"
                    "    image: busybox\n"
                    "    healthcheck: {test: curl -f localhost}\n"
                    "  d:\n"
                    "    image: busybox\n"
                    "    healthcheck: {disable: true}\n");
  ASSERT_TRUE(p) << p.error().message();
  // The values follow the order of the struct's members, not of the YAML: interval, timeout (1m30s
  // is 90s), start period (1.5s is 1500ms) and only then retries.
  HealthCheckConfig want{{"CMD", "sh", "-c", "test $x"}, 2s, 90s, 1500ms, 30};
  EXPECT_EQ(p->Services["a"].HealthCheck, want);
  EXPECT_EQ(p->Services["b"].HealthCheck, want);
  EXPECT_EQ(p->Services["a"].StopGracePeriod, std::optional<Duration>(75s));
  // The anchor sits on the healthcheck mapping alone, so a's grace period does not reach b. A
  // missing b would also pass here, since operator[] inserts an empty service, but the health
  // check comparison above would have failed for it.
  EXPECT_EQ(p->Services["b"].StopGracePeriod, std::nullopt);
  EXPECT_EQ(p->Services["c"].HealthCheck,
            (HealthCheckConfig{{"CMD-SHELL", "curl -f localhost"}, {}, {}, {}, {}}));
  EXPECT_EQ(p->Services["d"].HealthCheck, (HealthCheckConfig{{"NONE"}, {}, {}, {}, {}}));
}

TEST(Project, NamesVolumesAndNetworks) {
  // ProjectName stays empty for the first load, so the file's "name: own" supplies the prefix:
  // volume a becomes "own_a". A volume or network with its own name takes it without a prefix,
  // after interpolation, as b does with "named". The file has no services at all and still loads.
  LoadOptions o;
  o.Environment = {{"N", "named"}};
  auto p = LoadProject(Context::Background(),
                       ConfigFile{"test.yml",
                                  "name: own\n"
                                  "volumes:\n  a:\n  b: {name: '${N}'}\n"
                                  "networks:\n  n: {driver: bridge}\n  m: {name: m, driver: x}\n"
                                  "x-anchors: {whatever: [1, 2]}\n"},
                       o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "own");
  EXPECT_EQ(p->Volumes, (std::map<std::string, VolumeConfig>{{"a", {"own_a"}}, {"b", {"named"}}}));
  EXPECT_EQ(p->Networks,
            (std::map<std::string, NetworkConfig>{{"n", {"own_n", "bridge"}}, {"m", {"m", "x"}}}));
  // With both names given, the one from the options has to win over "own".
  o.ProjectName = "zarnu";
  auto q = LoadProject(Context::Background(), ConfigFile{"test.yml", "name: own\n"}, o);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->Name, "zarnu");
}

TEST(Errors, NameTheFileTheLineAndTheKey) {
  struct Case {
    const char* name;
    std::string body;  // service lines after "  s:\n    image: busybox\n" (line 6)
    const char* want;
  } cases[] = {
      {"unknown service key", "    deploy: {replicas: 2}\n",
       R"(test.yml:7: services.s: unknown key "deploy")"},
      {"environment entry without a key", "    environment: ['=${SECRET}']\n",
       R"(test.yml:7: services.s.environment[0]: "=${SECRET}" has no key)"},
      {"unknown key without a value", "    deploy:\n",
       R"(test.yml:7: services.s: unknown key "deploy")"},
      {"unknown healthcheck key without a value", "    healthcheck:\n      start_interval:\n",
       R"(test.yml:8: services.s.healthcheck: unknown key "start_interval")"},
      {"unknown port key", "    ports:\n      - {target: 80, mode: host}\n",
       R"(test.yml:8: services.s.ports[0]: unknown key "mode")"},
      {"unknown volume key",
       "    volumes:\n      - {type: bind, source: /a, target: /b, bind: {}}\n",
       R"(test.yml:8: services.s.volumes[0]: unknown key "bind")"},
      {"unknown healthcheck key",
       "    healthcheck:\n      test: [NONE]\n      start_interval: 1s\n",
       R"(test.yml:9: services.s.healthcheck: unknown key "start_interval")"},
      {"undeclared volume", "    volumes: ['cache:/cache']\n",
       R"(test.yml:7: services.s.volumes[0]: the volume "cache" is not declared under the top-level volumes)"},
      {"undeclared long volume", "    volumes: [{type: volume, source: cache, target: /c}]\n",
       R"(test.yml:7: services.s.volumes[0]: the volume "cache" is not declared under the top-level volumes)"},
      {"undeclared network", "    networks: [zarnu, other]\n",
       R"(test.yml:7: services.s.networks[1]: the network "other" is not declared under the top-level networks)"},
      {"undeclared network with aliases", "    networks:\n      other: {aliases: [a]}\n",
       R"(test.yml:8: services.s.networks.other: the network "other" is not declared under the top-level networks)"},
      {"port not a number", "    ports: ['127.0.0.1:x:3000']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "127.0.0.1:x:3000": the host port "x" is not a number from 1 to 65535)"},
      {"port too large", "    ports: ['70000']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "70000": the container port "70000" is not a number from 1 to 65535)"},
      {"port zero", "    ports: ['0:80']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "0:80": the host port "0" is not a number from 1 to 65535)"},
      {"port range", "    ports: ['8000-8010:80']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "8000-8010:80": the host port "8000-8010" is not a number from 1 to 65535)"},
      {"port empty", "    ports: ['']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "": the container port "" is not a number from 1 to 65535)"},
      {"port address", "    ports: ['localhost:80:80']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "localhost:80:80": the host address "localhost" is not an IP address)"},
      {"port without address", "    ports: ['[]:80:80']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "[]:80:80": an empty host address)"},
      {"port protocol", "    ports: ['80/http']\n",
       R"(test.yml:7: services.s.ports[0]: invalid port "80/http": the protocol "http" is not tcp, udp or sctp)"},
      {"long port without target", "    ports: [{published: 80}]\n",
       R"(test.yml:7: services.s.ports[0]: has no target)"},
      {"volume mode", "    volumes: ['/a:/b:z']\n",
       R"(test.yml:7: services.s.volumes[0]: invalid volume "/a:/b:z": the mode "z" is not ro or rw)"},
      {"volume parts", "    volumes: ['/a:/b:ro:x']\n",
       R"(test.yml:7: services.s.volumes[0]: invalid volume "/a:/b:ro:x": more than source, target and mode)"},
      {"volume target", "    volumes: ['data:rel']\n",
       R"(test.yml:7: services.s.volumes[0]: the target "rel" is not an absolute path)"},
      {"volume type", "    volumes: [{type: tmpfs, target: /t}]\n",
       R"(test.yml:7: services.s.volumes[0]: the type "tmpfs" is not volume or bind)"},
      {"duration", "    stop_grace_period: soon\n",
       R"(test.yml:7: services.s.stop_grace_period: "soon" is not a duration such as 30s or 1m30s)"},
      {"boolean", "    env_file: [{path: /a, required: maybe}]\n",
       R"(test.yml:7: services.s.env_file[0].required: "maybe" is not true or false)"},
      {"restart", "    restart: sometimes\n",
       R"(test.yml:7: services.s.restart: "sometimes" is not no, always, unless-stopped or on-failure)"},
      {"duplicate key", "    user: a\n    user: b\n",
       R"(test.yml:8: services.s.user: the key appears twice)"},
      {"wrong shape", "    ports: 80\n", R"(test.yml:7: services.s.ports: must be a list)"},
      {"map for a text", "    user: {a: b}\n", R"(test.yml:7: services.s.user: must be a text)"},
      {"test list", "    healthcheck: {test: [curl, x]}\n",
       R"(test.yml:7: services.s.healthcheck.test: a test list starts with NONE, CMD or CMD-SHELL)"},
      {"unclosed quote", "    command: sh -c 'x\n",
       R"(test.yml:7: services.s.command: a single quote is not closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No variables are passed, so a reference in a body would be replaced by an empty text.
    auto p = loadText(std::string(kHead) + "services:\n  s:\n    image: busybox\n" + c.body);
    ASSERT_FALSE(p);
    // The whole message is compared, so a change of wording in the loader needs the same change in
    // this table.
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(Errors, CoverTheWholeFile) {
  // These texts are complete files without kHead, so lines count from 1. An image that is empty
  // after interpolation is refused just like a missing one, and both errors cite the line of the
  // service's key. The syntax error alone cites a column as well, and a top level of the wrong
  // shape cites no line.
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"yaml syntax", "services: [a,\n  b: c\n", "test.yml:3:1: end of sequence flow not found"},
      {"not a mapping", "- a\n", "test.yml: the top level is not a mapping"},
      {"unknown top-level key", "name: z\nconfigs: {}\n", R"(test.yml:2: unknown key "configs")"},
      {"no image", "services:\n  s:\n    user: x\n", "test.yml:2: services.s: has no image"},
      {"empty image", "services:\n  s:\n    image: '${NONE}'\n",
       "test.yml:2: services.s: has no image"},
      {"service not a mapping", "services:\n  s: busybox\n",
       "test.yml:2: services.s: must be a mapping"},
      {"unknown volume key", "volumes:\n  v: {external: true}\n",
       R"(test.yml:2: volumes.v: unknown key "external")"},
      {"unknown network key", "networks:\n  n: {ipam: {}}\n",
       R"(test.yml:2: networks.n: unknown key "ipam")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // loadText supplies the project name, so texts without "name" get as far as the error they are
    // meant to cause.
    auto p = loadText(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(Errors, NeedAProjectName) {
  // Neither the default options nor the file gives a name, and an empty "services" mapping is no
  // error, which leaves the name as the one thing to complain about.
  auto p = LoadProject(Context::Background(), ConfigFile{"test.yml", "services: {}\n"}, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "test.yml: the project has no name");
}

TEST(Errors, StopForADoneContext) {
  // The context is cancelled before the load begins. The file is valid and names its project, so
  // nothing but the cancellation can make the load fail.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto p = LoadProject(ctx, ConfigFile{"test.yml", "name: z\n"}, {});
  ASSERT_FALSE(p);
  // Checks the kind of error and not its text, so callers can tell a cancelled load from a bad
  // file.
  EXPECT_TRUE(p.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace zarnu::catalog
