// The client of a database of the install's stack, or of one elsewhere.
#include "cmd/zarnu/shared/stack_client.h"

#include <utility>

#include "cmd/zarnu/shared/tables.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/stack/stack.h"

namespace zarnu::cmd {

// The result is a view into authority, so it must not outlive the text passed in.
std::string_view authorityHost(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto end = authority.find(']');
    // Without a closing bracket, everything after the opening one counts as the host: "[::1" gives
    // "::1".
    return end == std::string_view::npos ? authority.substr(1) : authority.substr(1, end - 1);
  }
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

Result<hrana::Client> stackClient(const Context& ctx, const stack::Stack& st, std::string_view url,
                                  std::string token) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return Errorf("{} is not a database URL", base::Quote(url));
  const auto& hosts = sqldHosts();
  // Looked up without the port, so "app.sqld:8080" is found under "app.sqld"; found->second then
  // names the container to ask for its port.
  auto found = hosts.find(std::string(authorityHost(parsed->host)));
  if (found == hosts.end()) return hrana::New(url, std::move(token));
  auto address = st.PublishedPort(ctx, found->second, "8080/tcp");
  if (!address) return Errorf("reaching {}: {}", found->second, address.error());
  auto client = hrana::New("http://" + *address, std::move(token));
  if (!client) return client.error();
  // The client was made for the published address; without this override sqld would not see the
  // host it picks the namespace by.
  return client->WithHost(parsed->host);
}

}  // namespace zarnu::cmd
