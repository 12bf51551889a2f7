# The maker settings: addresses that a publisher sets when building a release. Each has an
# environment variable of the same name that overrides it at run time.
set(ZARNU_RELEASE_BASE_URL "https://releases.zarnu.example" CACHE STRING
    "Base address of the release site (override: ZARNU_RELEASE_BASE_URL)")
set(ZARNU_IMAGE_REPOSITORY "registry.zarnu.example/zarnu/suite" CACHE STRING
    "Image repository of the app (override: ZARNU_IMAGE_REPOSITORY)")
set(ZARNU_SOURCE_RAW_URL "https://source.zarnu.example/zarnu/suite/raw" CACHE STRING
    "Base address of the source repository's raw files (override: ZARNU_SOURCE_RAW_URL)")
# Docker's own sites, the same for every maker: its Linux package repository (a folder per
# distribution with the signing key as "gpg") and Docker Engine's installation guide.
set(ZARNU_DOCKER_PACKAGE_BASE_URL "https://download.docker.com/linux" CACHE STRING
    "Base address of Docker's Linux packages (override: ZARNU_DOCKER_PACKAGE_BASE_URL)")
set(ZARNU_DOCKER_INSTALL_GUIDE_URL "https://docs.docker.com/engine/install/" CACHE STRING
    "Address of Docker Engine's installation guide (override: ZARNU_DOCKER_INSTALL_GUIDE_URL)")
# Cloudflare's API (version 4) and the trace page of its public resolver, from which the tool
# learns the machine's public IPv4 address; the same for every maker.
set(ZARNU_CLOUDFLARE_API_URL "https://api.cloudflare.com/client/v4" CACHE STRING
    "Base address of Cloudflare's API, version 4 (override: ZARNU_CLOUDFLARE_API_URL)")
set(ZARNU_IPV4_TRACE_URL "https://1.1.1.1/cdn-cgi/trace" CACHE STRING
    "Address of the trace page that names the public IPv4 address (override: ZARNU_IPV4_TRACE_URL)")
# Cloudflare's Workers domain: a Worker's address is <script>.<account subdomain>.<this>.
set(ZARNU_CLOUDFLARE_WORKERS_DOMAIN "workers.dev" CACHE STRING
    "Cloudflare's Workers domain (override: ZARNU_CLOUDFLARE_WORKERS_DOMAIN)")
# Google's APIs for the sign-in connection: the Cloud Resource Manager API (version 3), the
# Service Usage API (version 1), the OAuth 2.0 token endpoint's host and the Cloud console; the
# same for every maker.
set(ZARNU_GOOGLE_RESOURCE_MANAGER_URL "https://cloudresourcemanager.googleapis.com" CACHE STRING
    "Base address of Google's Cloud Resource Manager API (override: ZARNU_GOOGLE_RESOURCE_MANAGER_URL)")
set(ZARNU_GOOGLE_SERVICE_USAGE_URL "https://serviceusage.googleapis.com" CACHE STRING
    "Base address of Google's Service Usage API (override: ZARNU_GOOGLE_SERVICE_USAGE_URL)")
set(ZARNU_GOOGLE_OAUTH_URL "https://oauth2.googleapis.com" CACHE STRING
    "Base address of Google's OAuth 2.0 token endpoint (override: ZARNU_GOOGLE_OAUTH_URL)")
set(ZARNU_GOOGLE_CONSOLE_URL "https://console.cloud.google.com" CACHE STRING
    "Address of the Google Cloud console (override: ZARNU_GOOGLE_CONSOLE_URL)")
# The domain of the managed libSQL service: a database whose host lies under it is exported with
# the source kind "turso".
set(ZARNU_TURSO_DOMAIN "turso.io" CACHE STRING
    "Domain of the managed libSQL service (override: ZARNU_TURSO_DOMAIN)")
