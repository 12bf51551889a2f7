// metadata.json and the header as JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/base/result.h"

namespace zarnu::archive::detail {

// The header as compact JSON, members in the order of the format.
Result<std::string> encodeHeader(const Header& header);

// metadata.json: {format, header (rawHeader, re-indented), files}, indented by two spaces,
// without a final newline.
Result<std::string> encodeMetadata(std::string_view format, std::string_view rawHeader,
                                   const std::vector<File>& files);

// Reads metadata.json; members match without regard to case, unknown ones are ignored, and the
// header's bytes are kept as they stand. Header stays unparsed.
Result<Metadata> decodeMetadata(std::string_view text);

// Reads a header the same way.
Result<Header> decodeHeader(std::string_view raw);

// Whether key derivations with these parameters stay within kMaxPassphraseRecipients and
// kMaxKDFWork. Parameters above the ceilings of one derivation count one recipient and no work:
// keys::Derive refuses them before it starts.
bool WithinKDFWork(const std::vector<keys::KDF>& kdfs);

}  // namespace zarnu::archive::detail
