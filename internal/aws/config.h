// The readers behind LoadConfig, for this package and its tests: the sections of AWS's shared
// files and the output of a credential_process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/aws/aws.h"
#include "internal/base/result.h"

namespace zarnu::aws::detail {

// The keys of the sections named names in the text of an INI file as AWS's shared files are
// written: "[section]" ("[profile  work]" names "profile work"), "key = value" (the key in lower
// case, both trimmed; the last of a key wins), "#" and ";" comments; indented lines below a key
// (nested settings) are skipped. found is set when one of the sections is there.
std::map<std::string, std::string> readSection(const std::string& text,
                                               const std::vector<std::string>& names, bool& found);

// The credentials in what a credential_process printed: AWS's JSON (Version 1, AccessKeyId,
// SecretAccessKey, SessionToken, Expiration); errors name source and never the output.
Result<Credentials> parseProcessOutput(const std::string& out, const std::string& source);

}  // namespace zarnu::aws::detail
