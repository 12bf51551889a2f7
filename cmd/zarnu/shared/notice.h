// The licence notice that `zarnu version --licenses` prints: the third-party code in the binary
// with each licence text. The build makes it from what the static link of zarnu takes in
// (cmake/notice.cmake) and keeps it compressed; programs that are not the release binary link a
// stub that holds none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::cmd {

// The notice as the binary holds it.
struct CompressedNotice {
  std::string_view zlib;  // one zlib stream of the text; empty when there is no notice
  size_t size = 0;        // the length of the text
};

// Defined by the source the build generates for the binary, and by notice_stub.cpp.
CompressedNotice compressedLicenseNotice();

// The notice's text, empty where the program holds none. Fails only when the stream does not
// unpack to a text of the stated length.
Result<std::string> licenseNotice();

}  // namespace zarnu::cmd
