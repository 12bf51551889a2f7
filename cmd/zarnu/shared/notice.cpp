/*
 * Unpacks the zlib stream that the program carries into one string of the stated length, or gives
 * an empty string when it carries none.
 */
#include "cmd/zarnu/shared/notice.h"

#include <zlib.h>

namespace zarnu::cmd {

Result<std::string> licenseNotice() {
  CompressedNotice packed = compressedLicenseNotice();
  if (packed.zlib.empty()) return std::string();
  std::string text(packed.size, '\0');
  uLongf size = packed.size;
  int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &size,
                      reinterpret_cast<const Bytef*>(packed.zlib.data()), packed.zlib.size());
  // Z_OK alone is not enough: a stream that ends early would leave zero bytes at the end of the
  // text.
  if (rc != Z_OK || size != packed.size) {
    return Errorf("unpacking the licence notice: zlib error {}", rc);
  }
  return text;
}

}  // namespace zarnu::cmd
