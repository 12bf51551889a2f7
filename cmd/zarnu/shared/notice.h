// The licence notice that `zarnu version --licenses` prints: the third-party code in the binary
// with each licence text. The build makes it from what the static link of zarnu takes in
// (cmake/notice.cmake); programs that are not the release binary link a stub that holds none.
#pragma once

#include <string_view>

namespace zarnu::cmd {

std::string_view licenseNotice();

}  // namespace zarnu::cmd
