/*
 * Checks that each address getter returns its built value while its variable is unset or empty,
 * and the variable's value otherwise. The getters have to read the environment on each call, since
 * the same process changes it between calls.
 */
#include "internal/settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

namespace zarnu::settings {
namespace {

TEST(Settings, TheEnvironmentOverridesTheBuiltValue) {
  struct Case {
    const char* variable;
    std::function<std::string()> get;
  } cases[] = {
      {"ZARNU_RELEASE_BASE_URL", ReleaseBaseURL},
      {"ZARNU_IMAGE_REPOSITORY", ImageRepository},
      {"ZARNU_SOURCE_RAW_URL", SourceRawURL},
      {"ZARNU_DOCKER_PACKAGE_BASE_URL", DockerPackageBaseURL},
      {"ZARNU_DOCKER_INSTALL_GUIDE_URL", DockerInstallGuideURL},
      {"ZARNU_CLOUDFLARE_API_URL", CloudflareAPIURL},
      {"ZARNU_CLOUDFLARE_WORKERS_DOMAIN", CloudflareWorkersDomain},
      {"ZARNU_IPV4_TRACE_URL", IPv4TraceURL},
      {"ZARNU_TURSO_DOMAIN", TursoDomain},
      {"ZARNU_GOOGLE_RESOURCE_MANAGER_URL", GoogleResourceManagerURL},
      {"ZARNU_GOOGLE_SERVICE_USAGE_URL", GoogleServiceUsageURL},
      {"ZARNU_GOOGLE_OAUTH_URL", GoogleOAuthURL},
      {"ZARNU_GOOGLE_CONSOLE_URL", GoogleConsoleURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // A value inherited from the shell would otherwise be taken for the built one.
    unsetenv(c.variable);
    std::string built = c.get();
    EXPECT_NE(built, "");
    ASSERT_EQ(setenv(c.variable, "http://127.0.0.1:9/x", 1), 0);
    EXPECT_EQ(c.get(), "http://127.0.0.1:9/x");
    // An empty variable counts as unset.
    ASSERT_EQ(setenv(c.variable, "", 1), 0);
    EXPECT_EQ(c.get(), built);
    // Leaves nothing behind for tests that run later in the same process.
    unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace zarnu::settings
