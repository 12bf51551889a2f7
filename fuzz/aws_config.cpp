// The AWS shared config and credentials files, which operators edit by hand, and the JSON a
// credential_process prints: the sections read as AWS writes them, and the credential chain
// over both files gives credentials or an error naming the remedy, never a crash. The input is
// the config file, the credentials file and a profile name, apart at NUL bytes. A profile whose
// credential_process holds a command is read but not loaded, so that no input runs a program;
// the instance metadata service is turned off.
#include "fuzz/kit.h"
#include "internal/aws/aws.h"
#include "internal/aws/config.h"
#include "internal/base/text.h"

using namespace zarnu;

namespace {

// The keys the chain reads of one file for the profile name.
std::map<std::string, std::string> section(const std::string& text, std::vector<std::string> names,
                                           bool& found) {
  auto keys = aws::detail::readSection(text, names, found);
  for (const auto& [k, v] : keys) {
    ZARNU_FUZZ_CHECK(k == base::ToLower(k) && base::TrimSpace(k) == k);
    ZARNU_FUZZ_CHECK(k.find('=') == std::string::npos);
    ZARNU_FUZZ_CHECK(base::TrimSpace(v) == v);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  if (auto c = aws::detail::parseProcessOutput(std::string(input), "the process")) {
    ZARNU_FUZZ_CHECK(!c->AccessKeyID.empty() && !c->SecretAccessKey.empty());
  }

  auto parts = fuzz::Parts(input, std::string_view("\0", 1), 3);
  std::string config(parts[0]);
  std::string credentials(parts.size() > 1 ? parts[1] : "");
  // AWS_PROFILE carries the name, and an environment variable ends at a NUL byte.
  std::string profile(parts.size() > 2 ? parts[2].substr(0, parts[2].find('\0')) : "");
  const std::string name = profile.empty() ? "default" : profile;
  bool found = false;
  auto fromConfig =
      section(config,
              name == "default" ? std::vector<std::string>{"default", "profile default"}
                                : std::vector<std::string>{"profile " + name},
              found);
  auto fromCredentials = section(credentials, {name}, found);
  for (const auto* keys : {&fromConfig, &fromCredentials}) {
    if (auto it = keys->find("credential_process"); it != keys->end() && !it->second.empty()) {
      return 0;
    }
  }

  fuzz::MemoryFile configFile(config), credentialsFile(credentials);
  testutil::ScopedEnv env[] = {
      {"AWS_CONFIG_FILE", configFile.Path().string()},
      {"AWS_SHARED_CREDENTIALS_FILE", credentialsFile.Path().string()},
      {"AWS_PROFILE", profile.empty() ? std::nullopt : std::optional<std::string>(profile)},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_ACCESS_KEY_ID", std::nullopt},
      {"AWS_SECRET_ACCESS_KEY", std::nullopt},
      {"AWS_SESSION_TOKEN", std::nullopt},
      {"AWS_REGION", std::nullopt},
      {"AWS_DEFAULT_REGION", std::nullopt},
  };
  const Context ctx = Context::Background();
  auto cfg = aws::LoadConfig(ctx, {});
  if (!cfg) return 0;
  ZARNU_FUZZ_CHECK(found && cfg->Credentials);
  auto creds = cfg->Credentials->Retrieve(ctx);
  ZARNU_FUZZ_CHECK(creds && !creds->AccessKeyID.empty() && !creds->SecretAccessKey.empty());
  return 0;
}
