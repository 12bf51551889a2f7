// The two fixed texts Caddy reads, built by hand: the Caddyfile and the maintenance page.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/markup.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"

namespace zarnu::caddy {
namespace {

constexpr std::string_view kAppUpstream = "app:3000";
// Where the Caddy container mounts <dir>/caddy, and the page's name in it.
constexpr std::string_view kRoot = "/etc/caddy";
constexpr std::string_view kPage = "maintenance.html";

struct siteView {
  Site site;
  bool Frozen = false;
};

struct caddyfileView {
  std::vector<siteView> Sites;
  std::string Since;  // RFC 3339 in UTC, to the second
  std::string Version;
  std::string Body;  // the JSON answer of a frozen site
  std::string Root;
  std::string Page;
};

// The JSON answer of a frozen site; keys in this order, no blanks.
struct maintenanceBody {
  std::string since;
  std::string encode() const {
    nlohmann::ordered_json j;
    j["error"] = "maintenance";
    j["since"] = since;
    return j.dump();
  }
};

// The page's own values: the start as people read it, and in RFC 3339.
struct pageView {
  std::string Since;
  std::string SinceISO;
};

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A plain DNS host name: dotted labels of 1 to 63 letters, digits and hyphens that neither
// begin nor end with a hyphen. Anything else (a blank, a brace, a newline, a scheme, a port, a
// path, a wildcard) could add directives or sites to the Caddyfile.
bool plainHost(std::string_view host) {
  if (host.empty()) return false;
  for (const std::string& label : base::Split(host, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLetterOrDigit(c) && c != '-') return false;
    }
  }
  return true;
}

// Whether text can stand between double quotes in the Caddyfile as it is: no quote or backslash
// (they would end or bend the token), no brace (Caddy expands {$NAME} from its environment
// before it parses the file, and placeholders in header values), no control character.
bool quotable(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '{' || c == '}') return false;
  }
  return true;
}

void plainBlock(std::string& out, const Site& site) {
  out += fmt::format("{} {{\n\treverse_proxy {}\n}}\n", site.Host, site.Upstream);
}

void frozenBlock(std::string& out, const Site& site, const caddyfileView& v) {
  out += fmt::format("{} {{\n", site.Host);
  out += "\theader Retry-After \"300\"\n";
  out += "\theader Cache-Control \"no-store\"\n";
  out += fmt::format("\theader Zarnu-Maintenance \"{}\"\n", v.Since);
  if (!v.Version.empty()) out += fmt::format("\theader Zarnu-Version \"{}\"\n", v.Version);
  out += "\t@page {\n";
  out += "\t\tmethod GET HEAD\n";
  out += "\t\theader Accept *text/html*\n";
  out += "\t}\n";
  out += "\thandle @page {\n";
  out += fmt::format("\t\troot * {}\n", v.Root);
  out += fmt::format("\t\trewrite * /{}\n", v.Page);
  out += "\t\tfile_server {\n";
  out += "\t\t\tstatus 503\n";
  out += "\t\t}\n";
  out += "\t}\n";
  out += "\thandle {\n";
  out += "\t\theader Content-Type \"application/json\"\n";
  out += fmt::format("\t\trespond `{}` 503\n", v.Body);
  out += "\t}\n";
  out += "}\n";
}

std::string caddyfile(const caddyfileView& v) {
  std::string out;
  for (size_t i = 0; i < v.Sites.size(); ++i) {
    if (i > 0) out += "\n";
    if (v.Sites[i].Frozen) {
      frozenBlock(out, v.Sites[i].site, v);
    } else {
      plainBlock(out, v.Sites[i].site);
    }
  }
  return out;
}

// English month names, never the machine's locale.
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// "09:05 UTC on 3 March 2025".
std::string peopleTime(TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  return fmt::format("{:02}:{:02} UTC on {} {} {:04}", hms.hours().count(), hms.minutes().count(),
                     unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()));
}

std::string page(const pageView& v) {
  std::string out = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Down for maintenance</title>
  <style>
    body {
      margin: 0;
      min-height: 100vh;
      display: grid;
      place-items: center;
      padding: 24px;
      box-sizing: border-box;
      font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
      background: #fafafa;
      color: #171717;
    }
    main { max-width: 32rem; }
    h1 { margin: 0 0 12px; font-size: 24px; font-weight: 600; }
    p { margin: 0 0 8px; font-size: 14px; line-height: 1.5; color: #737373; }
    @media (prefers-color-scheme: dark) {
      body { background: #0a0a0a; color: #f5f5f5; }
    }
  </style>
</head>
<body>
  <main>
    <h1>Down for maintenance</h1>
)";
  out += fmt::format("    <p><span id=\"elapsed\" hidden></span>Since {}.</p>\n",
                     base::EscapeHTML(v.Since));
  out +=
      R"(    <p>This page reloads by itself when the app is back. Contact your administrator if this takes
      longer than expected.</p>
  </main>
  <script>
)";
  // Go's escaping keeps a JSON string inside a <script> element: "<", ">", "&" and the two
  // line separators are escaped, so the text can neither end the string nor the element.
  out += "    const start = new Date(";
  base::AppendJSONString(out, v.SinceISO, base::JSONEscape::Go);
  out += ");\n";
  out += R"(    const elapsed = document.getElementById("elapsed");

    function duration(minutes) {
      if (minutes < 1) return "less than a minute";
      const d = Math.floor(minutes / 1440);
      const h = Math.floor((minutes % 1440) / 60);
      const r = minutes % 60;
      if (d > 0) return d + " d" + (h > 0 ? " " + h + " h" : "");
      if (h > 0) return h + " h" + (r > 0 ? " " + r + " min" : "");
      return r + " min";
    }

    function show() {
      const minutes = Math.floor((Date.now() - start.getTime()) / 60000);
      elapsed.textContent = "Down for " + duration(minutes) + ". ";
      elapsed.hidden = false;
    }

    // The site answers with the time maintenance began for as long as it lasts; an answer
    // without it, or with another time, means the app is back (or went down again).
    async function check() {
      try {
        const answer = await fetch(location.href, {
          headers: { Accept: "application/json" },
          cache: "no-store",
          redirect: "manual",
        });
        const since = answer.headers.get("Zarnu-Maintenance");
        if (!since || new Date(since).getTime() !== start.getTime()) location.reload();
      } catch (e) {
        // Not reachable right now; the next check tries again.
      }
    }

    show();
    setInterval(show, 30000);
    setInterval(check, 30000);
  </script>
</body>
</html>
)";
  return out;
}

}  // namespace

Result<std::string> Render(const std::vector<Site>& sites,
                           const std::optional<MaintenanceInfo>& maintenance) {
  caddyfileView v;
  v.Root = std::string(kRoot);
  v.Page = std::string(kPage);
  for (const Site& s : sites) {
    if (!plainHost(s.Host)) {
      return Errorf("rendering the Caddyfile: site address {} is not a plain host name",
                    base::Quote(s.Host));
    }
    v.Sites.push_back({s, maintenance.has_value() && s.Upstream == kAppUpstream});
  }
  if (maintenance) {
    v.Since = base::FormatRFC3339(maintenance->Since);
    v.Version = maintenance->Version;
    v.Body = maintenanceBody{v.Since}.encode();
    if (!quotable(v.Version)) {
      return Errorf("rendering the Caddyfile: app version {} cannot go in a header",
                    base::Quote(v.Version));
    }
  }
  return caddyfile(v);
}

Result<std::string> Page(const MaintenanceInfo& info) {
  return page({peopleTime(info.Since), base::FormatRFC3339(info.Since)});
}

}  // namespace zarnu::caddy
