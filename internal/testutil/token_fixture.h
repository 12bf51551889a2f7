// Checks of the sqld key pair and its token, for the tests of every package that makes one
// (TEST_DEPS token_fixture): the URL-safe base64 that carries them, and the token's signature.
//
//   EXPECT_TRUE(testutil::VerifiesToken(publicKey, token));  // the key in URL-safe base64
#pragma once

#include <string>
#include <string_view>

namespace zarnu::testutil {

// The bytes of URL-safe base64 text without padding; fails the test (without showing the
// text) when it is not that.
std::string DecodeBase64URL(std::string_view s);

// Whether token (a JSON Web Token) carries a valid Ed25519 signature under key (the raw public
// key in URL-safe base64).
bool VerifiesToken(const std::string& key, const std::string& token);

}  // namespace zarnu::testutil
