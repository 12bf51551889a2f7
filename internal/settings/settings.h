// The tool's version, the maker's addresses, Docker's, Cloudflare's and Google's. Each address is
// set when the tool is built and can be overridden by the environment variable of the same name.
#pragma once

#include <string>

namespace zarnu::settings {

// The version this build reports, "0.1.2" for a release; any other text marks a development
// build.
const std::string& Version();

// Base address of the release site (ZARNU_RELEASE_BASE_URL).
std::string ReleaseBaseURL();
// Image repository of the app's images (ZARNU_IMAGE_REPOSITORY).
std::string ImageRepository();
// Base address of the source repository's raw files (ZARNU_SOURCE_RAW_URL).
std::string SourceRawURL();

// Base address of Docker's Linux packages, one folder per distribution
// (ZARNU_DOCKER_PACKAGE_BASE_URL).
std::string DockerPackageBaseURL();
// Address of Docker Engine's installation guide (ZARNU_DOCKER_INSTALL_GUIDE_URL).
std::string DockerInstallGuideURL();

// Base address of Cloudflare's API, version 4 (ZARNU_CLOUDFLARE_API_URL).
std::string CloudflareAPIURL();
// Cloudflare's Workers domain, below which every Worker has its address
// (ZARNU_CLOUDFLARE_WORKERS_DOMAIN).
std::string CloudflareWorkersDomain();
// Address of the trace page whose "ip=" line names the caller's public address
// (ZARNU_IPV4_TRACE_URL).
std::string IPv4TraceURL();

// Base address of Google's Cloud Resource Manager API; version 3 lies below it at /v3
// (ZARNU_GOOGLE_RESOURCE_MANAGER_URL).
std::string GoogleResourceManagerURL();
// Base address of Google's Service Usage API; version 1 lies below it at /v1
// (ZARNU_GOOGLE_SERVICE_USAGE_URL).
std::string GoogleServiceUsageURL();
// Base address of Google's OAuth 2.0 token endpoint, which is /token below it
// (ZARNU_GOOGLE_OAUTH_URL).
std::string GoogleOAuthURL();
// Address of the Google Cloud console (ZARNU_GOOGLE_CONSOLE_URL).
std::string GoogleConsoleURL();

// Domain of the managed libSQL service, "turso.io" by default (ZARNU_TURSO_DOMAIN).
std::string TursoDomain();

}  // namespace zarnu::settings
