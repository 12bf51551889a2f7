// Connects to the system bus and says how it went: "connected" or the error. Linked fully
// static by the build, to show that libdbus works without any library around it.
#include <cstdio>

#include "internal/dbus/dbus.h"

int main() {
  auto conn = zarnu::dbus::Connection::System();
  if (!conn) {
    std::printf("%s\n", conn.error().message().c_str());
    return 1;
  }
  std::printf("connected\n");
  return 0;
}
