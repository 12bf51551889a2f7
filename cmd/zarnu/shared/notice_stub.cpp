// The licence notice of programs other than the zarnu binary (its link probe, the tests): none.
#include "cmd/zarnu/shared/notice.h"

namespace zarnu::cmd {

CompressedNotice compressedLicenseNotice() { return {}; }

}  // namespace zarnu::cmd
