/*
 * Makes, derives, reads and writes P-256 keys with OpenSSL, using Argon2id and HKDF for keys that
 * come from a passphrase. Generated, derived and parsed private keys all go through
 * PrivateKey::FromScalar, which checks the range and computes the public half;
 * PublicKey::FromBytes then checks that point against the curve. Keys are held as plain bytes, and
 * evpKey rebuilds an OpenSSL key when an agreement or an encoding needs one. Deriving a passphrase
 * key again takes the same KDF values, which MarshalPublic writes as PEM headers and ParsePublic
 * reads back.
 */
#include "internal/keys/keys.h"

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <charconv>
#include <memory>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/keys/pem.h"

namespace zarnu::keys {

namespace {

using detail::PEMBlock;

constexpr std::string_view kArgon2id = "argon2id";
// MarshalPublic writes these three header names and ParsePublic looks them up, so renaming one
// makes existing .pub files lose their derivation values.
constexpr std::string_view kHeaderKDF = "Zarnu-KDF";
constexpr std::string_view kHeaderParams = "Zarnu-KDF-Params";
constexpr std::string_view kHeaderSalt = "Zarnu-KDF-Salt";
// Derive appends a decimal counter, so the first candidate uses "zarnu-export/v1/p256/0". Any
// change to this text changes the key that a given passphrase yields.
constexpr std::string_view kDeriveInfo = "zarnu-export/v1/p256/";

// The order n of the P-256 group, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// Makes a deleter type out of a free function, so that every early return below releases what it
// holds. BigNum is bound to BN_clear_free, which wipes the number first, because it may carry a
// private scalar.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BNCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using KDFCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// The reason of the oldest queued OpenSSL error (the queue is emptied), or fallback.
std::string sslReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Entries left in the queue would otherwise be reported as the reason of a later, unrelated
  // failure.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(fallback);
}

Error sslError(std::string_view what) {
  return Errorf("{}: {}", what, sslReason("unknown OpenSSL error"));
}

const EC_GROUP* p256Group() {
  // Built on first use and kept for the life of the process; callers share it and must not free
  // it.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// Accepts 1 to n-1, read as 32 big-endian bytes; s must point to that many. The first byte that
// differs from the order decides: a scalar starting ff ff ff ff 00 00 00 01 is too large, because
// its eighth byte is 1 where the order has 0.
bool validScalar(const uint8_t* s) {
  bool zero = true;
  for (size_t i = 0; i < 32; ++i) zero = zero && s[i] == 0;
  if (zero) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to the order
}

// An EVP key of the public point, or of the key pair when scalar is given.
Result<PKey> evpKey(const std::string& point, const std::string* scalar) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  // Declared outside the block that fills it because the builder keeps a pointer to the number
  // until OSSL_PARAM_BLD_to_param copies it. Freed earlier, that call would read released memory.
  BigNum priv;
  if (!bld) return sslError("building a P-256 key");
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return sslError("building a P-256 key");
  }
  // The length passed to BN_bin2bn is fixed, so scalar must hold at least 32 bytes. The number is
  // asked for from OpenSSL's secure heap, which is used when the process has set one up.
  if (scalar) {
    priv.reset(BN_secure_new());
    if (!priv ||
        !BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar->data()), 32, priv.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) {
      return sslError("building a P-256 key");
    }
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) {
    return sslError("building a P-256 key");
  }
  EVP_PKEY* raw = nullptr;
  // The selection has to agree with the parameters pushed above: a key pair is requested just when
  // a private number was added.
  int selection = scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    return sslError("building a P-256 key");
  }
  return PKey(raw);
}

// Deterministic: the same ikm and info give the same 32 bytes, which Derive depends on. No salt is
// passed, so HKDF falls back to its default of zero bytes.
Result<std::string> hkdf32(std::string_view ikm, std::string_view info) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return sslError("HKDF");
  KDFCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return sslError("HKDF");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) <=
      0) {
    return sslError("HKDF");
  }
  return out;
}

// Reads a coordinate or the private scalar as exactly 32 big-endian bytes. A BIGNUM drops leading
// zeros, so the value is padded on the left: 1 becomes 31 zero bytes and 01. Without the padding,
// the fixed offsets in a point would shift.
Result<std::string> bnParam(const EVP_PKEY* pkey, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the BigNum below then owns and
  // wipes.
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, name, &raw)) return sslError("reading the key");
  BigNum bn(raw);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return Error("reading the key: a coordinate does not fit 32 bytes");
  }
  return out;
}

// The name of a kind of key that export keys cannot be, for messages.
std::string kindName(const EVP_PKEY* pkey) {
  struct Kind {
    const char* type;
    const char* name;
  };
  static constexpr Kind kinds[] = {{"RSA", "an RSA key"},
                                   {"RSA-PSS", "an RSA-PSS key"},
                                   {"ED25519", "an Ed25519 key"},
                                   {"ED448", "an Ed448 key"},
                                   {"DSA", "a DSA key"},
                                   {"DH", "a Diffie-Hellman key"},
                                   {"DHX", "a Diffie-Hellman key"},
                                   {"SM2", "an SM2 key"}};
  // The table supplies the right article and spelling; a type outside it is shown under OpenSSL's
  // own name.
  for (const auto& k : kinds) {
    if (EVP_PKEY_is_a(pkey, k.type)) return k.name;
  }
  const char* type = EVP_PKEY_get0_type_name(pkey);
  return fmt::format("a {} key", type ? type : "foreign");
}

// Checks that an EC or ECDH key is on P-256; other keys fail with a message naming them.
Result<void> checkCurve(const EVP_PKEY* pkey) {
  // OpenSSL gives these two their own key types instead of "EC", so without this test they would
  // get the message for keys that are not elliptic-curve keys at all.
  if (EVP_PKEY_is_a(pkey, "X25519") || EVP_PKEY_is_a(pkey, "X448")) {
    return Error("the key is not on P-256 (prime256v1)");
  }
  if (!EVP_PKEY_is_a(pkey, "EC")) {
    return Errorf("the key is {}; export keys are P-256 (prime256v1) EC keys", kindName(pkey));
  }
  char group[80] = {0};
  size_t len = 0;
  // A curve given by explicit parameters has no group name. The queue is cleared because the
  // message here replaces OpenSSL's reason.
  if (!EVP_PKEY_get_group_name(pkey, group, sizeof group, &len)) {
    ERR_clear_error();
    return Error("the key is on a curve without a name; export keys use P-256 (prime256v1)");
  }
  std::string_view name(group, len);
  if (name == "prime256v1") return Ok();
  // Prefers the NIST name in the message, so secp384r1 is reported as P-384; secp256k1 has none
  // and appears under its group name.
  int nid = OBJ_sn2nid(group);
  const char* nist = nid == NID_undef ? nullptr : EC_curve_nid2nist(nid);
  return Errorf("the key is on {}; export keys use P-256 (prime256v1)",
                nist ? std::string_view(nist) : name);
}

// A parsed public key of any kind as a P-256 public key.
Result<PublicKey> p256(const EVP_PKEY* pkey) {
  // The curve is checked before the coordinates are read, since bnParam assumes values of 32 bytes
  // and a larger curve would give a misleading error.
  if (auto r = checkCurve(pkey); !r) return r.error();
  auto x = bnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = bnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  // The leading 04 marks an uncompressed point; with two coordinates of 32 bytes that makes the 65
  // bytes FromBytes expects.
  return PublicKey::FromBytes("\x04" + *x + *y);
}

// A parsed private key of any kind as a P-256 private key.
Result<PrivateKey> privateP256(const EVP_PKEY* pkey) {
  if (auto r = checkCurve(pkey); !r) return r.error();
  // Just the scalar is taken from the parsed key. The public half is computed again by FromScalar,
  // so a public point stored in the file has no influence.
  auto d = bnParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!d) return d.error();
  auto key = PrivateKey::FromScalar(*d);
  // FromScalar has made its own copy by now, so this temporary one is wiped whether or not it
  // succeeded.
  OPENSSL_cleanse(d->data(), d->size());
  return key;
}

// A decimal number that fits 32 bits unsigned, or the parser's error.
Result<uint32_t> parseUint32(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return Errorf("parsing {}: invalid syntax", base::Quote(s));
  for (char c : s) {
    if (c < '0' || c > '9') return Errorf("parsing {}: invalid syntax", base::Quote(s));
    // The range test runs after each digit, so v is at most 0xffffffff here and the 64-bit product
    // cannot overflow. 4294967295 is accepted and 4294967296 is refused.
    v = v * 10 + uint64_t(c - '0');
    if (v > 0xffffffffu) return Errorf("parsing {}: value out of range", base::Quote(s));
  }
  return uint32_t(v);
}

// Used on values read from a file and again in Derive, because the time and memory Argon2id takes
// grow with these numbers.
bool withinCeilings(const KDF& kdf) { return kdf.T <= kMaxKDFTime && kdf.M <= kMaxKDFMemory; }

// The three header values of a passphrase key's .pub file as a KDF.
Result<KDF> parseKDF(std::string_view name, std::string_view params, std::string_view salt) {
  if (name != kArgon2id) return Errorf("unknown key derivation {}", base::Quote(name));
  KDF kdf;
  kdf.Name = std::string(name);
  // "t=3,m=65536,p=4" sets T to 3, M to 65536 and P to 4, in any order and with blanks around the
  // parts. Another key must still have a valid number but is otherwise ignored, and for a repeated
  // key the last value stands.
  for (const std::string& raw : base::Split(params, ",")) {
    std::string_view part = base::TrimSpace(raw);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return Errorf("{} {} is not t=\u2026,m=\u2026,p=\u2026", kHeaderParams, base::Quote(params));
    }
    std::string_view key = part.substr(0, eq);
    auto value = parseUint32(part.substr(eq + 1));
    if (!value) return Errorf("{} {}: {}", kHeaderParams, base::Quote(params), value.error());
    if (key == "t") {
      kdf.T = *value;
    } else if (key == "m") {
      kdf.M = *value;
    } else if (key == "p") {
      // P is stored in 8 bits; without this test p=260 would silently become 4 and lead to a
      // different key.
      if (*value >= 256) return Errorf("{} p={} is too large", kHeaderParams, *value);
      kdf.P = uint8_t(*value);
    }
  }
  auto bytes = base::DecodeBase64(salt);
  if (!bytes || bytes->empty()) return Errorf("{} is not base64", kHeaderSalt);
  kdf.Salt = std::move(*bytes);
  // Zero is refused here, before the values can reach Argon2id.
  if (kdf.T == 0 || kdf.M == 0 || kdf.P == 0) {
    return Errorf("{} {} is incomplete", kHeaderParams, base::Quote(params));
  }
  if (!withinCeilings(kdf)) {
    return Errorf("{} {} asks for more than this CLI allows (at most t={}, m={})", kHeaderParams,
                  base::Quote(params), kMaxKDFTime, kMaxKDFMemory);
  }
  return kdf;
}

std::string blockText(std::string_view type, std::string_view der,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  PEMBlock block;
  block.Type = std::string(type);
  block.Headers = std::move(headers);
  block.Bytes = std::string(der);
  return detail::EncodePEM(block);
}

}  // namespace

Result<PublicKey> PublicKey::FromBytes(std::string_view point) {
  // Turns away the compressed form (33 bytes, starting 02 or 03) and the point at infinity (a
  // single 00 byte), both of which OpenSSL's decoder would take.
  if (point.size() != 65 || point[0] != '\x04') {
    return Error("not an uncompressed P-256 point");
  }
  Point p(EC_POINT_new(p256Group()));
  if (!p) return sslError("reading a P-256 point");
  // Any 65 bytes starting with 04 get this far, so the coordinates are tested against the curve
  // equation. The rest of the code takes a PublicKey to be a real point and does not test it
  // again.
  if (!EC_POINT_oct2point(p256Group(), p.get(),
                          reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                          nullptr) ||
      EC_POINT_is_on_curve(p256Group(), p.get(), nullptr) != 1) {
    ERR_clear_error();
    return Error("the point is not on P-256");
  }
  PublicKey key;
  std::copy(point.begin(), point.end(), key.point_.begin());
  return key;
}

Result<PrivateKey> PrivateKey::FromScalar(std::string_view scalar) {
  // The length is tested first because validScalar reads 32 bytes without knowing the size. Zero
  // and values from the group order up are refused.
  if (scalar.size() != 32 || !validScalar(reinterpret_cast<const uint8_t*>(scalar.data()))) {
    return Error("not a valid P-256 private scalar");
  }
  BigNum d(BN_secure_new());
  BNCtx bnctx(BN_CTX_secure_new());
  Point pub(EC_POINT_new(p256Group()));
  if (!d || !bnctx || !pub ||
      !BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), 32, d.get())) {
    return sslError("computing the public key");
  }
  // Asks OpenSSL for its constant-time code paths, so that the duration of the multiplication does
  // not depend on the secret. It must be set before the multiplication.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  std::string point(65, '\0');
  // The scalar is passed in the generator's place with no second point, which gives d times G. The
  // encoded result has 1 + 32 + 32 = 65 bytes.
  if (!EC_POINT_mul(p256Group(), pub.get(), d.get(), nullptr, nullptr, bnctx.get()) ||
      EC_POINT_point2oct(p256Group(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(),
                         bnctx.get()) != 65) {
    return sslError("computing the public key");
  }
  auto pk = PublicKey::FromBytes(point);
  if (!pk) return pk.error();
  PrivateKey key(*pk);
  std::copy(scalar.begin(), scalar.end(), key.scalar_.begin());
  return key;
}

// OPENSSL_cleanse is used because a plain memset on memory about to go away may be optimised out.
PrivateKey::~PrivateKey() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

Passphrase::~Passphrase() { OPENSSL_cleanse(text_.data(), text_.size()); }

// Returns the x coordinate of the shared point as it is, without hashing. Both sides reach the
// same 32 bytes, each from its own private key and the other's public key.
Result<std::array<uint8_t, 32>> PrivateKey::ECDH(const PublicKey& peer) const {
  std::string scalar = Scalar();
  auto self = evpKey(public_.Bytes(), &scalar);
  // Wiped before the result is looked at, so the error return below is covered as well.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!self) return self.error();
  auto other = evpKey(peer.Bytes(), nullptr);
  if (!other) return other.error();
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, self->get(), nullptr));
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  // The steps depend on their order: init, then the peer, then derive. len goes in as the buffer's
  // size and comes back as the bytes written, and anything but 32 counts as a failure.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other->get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return sslError("ECDH");
  }
  return out;
}

Result<PrivateKey> Generate() {
  std::string scalar(32, '\0');
  for (;;) {
    // RAND_priv_bytes draws from OpenSSL's separate generator for private values. Drawing again,
    // rather than reducing modulo the order, keeps every valid scalar equally likely.
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(scalar.data()), 32) != 1) {
      return sslError("reading the secure random source");
    }
    // A draw at or above the group order (about one in 2^32) is drawn again.
    if (!validScalar(reinterpret_cast<const uint8_t*>(scalar.data()))) continue;
    auto key = PrivateKey::FromScalar(scalar);
    OPENSSL_cleanse(scalar.data(), scalar.size());
    return key;
  }
}

Result<KDF> NewKDF() {
  // Three passes, 65536 KiB (64 MiB) of memory, four lanes and room for a 16-byte salt. The salt
  // is random, so the same passphrase gives a different key under each new KDF.
  KDF kdf{std::string(kArgon2id), 3, 65536, 4, std::string(16, '\0')};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(kdf.Salt.data()), 16) != 1) {
    return sslError("reading the secure random source");
  }
  return kdf;
}

// The same passphrase and KDF give the same key on every run, so the result must depend on nothing
// else. The checks are made here too because a KDF can be built without parseKDF.
Result<PrivateKey> Derive(const Passphrase& passphrase, KDF kdf) {
  if (kdf.Name != kArgon2id) return Errorf("unknown key derivation {}", base::Quote(kdf.Name));
  if (kdf.T == 0 || kdf.M == 0 || kdf.P == 0 || kdf.Salt.empty()) {
    return Error("the key derivation parameters are incomplete");
  }
  if (!withinCeilings(kdf)) {
    return Errorf("the key derivation asks for more than this CLI allows (at most t={}, m={})",
                  kMaxKDFTime, kMaxKDFMemory);
  }
  std::string seed(32, '\0');
  std::string_view pw = passphrase.Reveal();
  int rc = argon2id_hash_raw(kdf.T, kdf.M, kdf.P, pw.data(), pw.size(), kdf.Salt.data(),
                             kdf.Salt.size(), seed.data(), seed.size());
  if (rc != ARGON2_OK) return Errorf("argon2id: {}", argon2_error_message(rc));
  // The first candidate in counter order that is a valid scalar becomes the key, so start, step
  // and order are part of the derivation. Nearly every passphrase is settled at 0; the bound keeps
  // the loop finite.
  for (int i = 0; i < 64; ++i) {
    auto candidate = hkdf32(seed, fmt::format("{}{}", kDeriveInfo, i));
    if (!candidate) {
      OPENSSL_cleanse(seed.data(), seed.size());
      return candidate.error();
    }
    bool valid = validScalar(reinterpret_cast<const uint8_t*>(candidate->data()));
    if (valid) {
      auto key = PrivateKey::FromScalar(*candidate);
      OPENSSL_cleanse(candidate->data(), candidate->size());
      OPENSSL_cleanse(seed.data(), seed.size());
      return key;
    }
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  return Error("no valid key came from this passphrase");
}

// Hashes the point alone, so a .key file and its .pub file give the same fingerprint, with or
// without KDF headers.
std::string Fingerprint(const PublicKey& key) {
  // The first 16 bytes are the first 32 digits.
  return base::SHA256Hex(key.Bytes()).substr(0, 32);
}

Result<std::string> MarshalPrivate(const PrivateKey& key) {
  std::string scalar = key.Scalar();
  auto pkey = evpKey(key.Public().Bytes(), &scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!pkey) return pkey.error();
  P8 p8(EVP_PKEY2PKCS8(pkey->get()));
  if (!p8) return sslError("encoding the private key");
  // A null pointer makes the encoder allocate the buffer itself, which leaves the caller to free
  // it.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return sslError("encoding the private key");
  std::string text = blockText("PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), len));
  // The buffer holds the private key in plain DER, so it is wiped as it is freed; the text made
  // from it is a separate copy.
  OPENSSL_clear_free(der, size_t(len));
  return text;
}

Result<std::string> MarshalPublic(const PublicKey& key, const std::optional<KDF>& kdf) {
  auto pkey = evpKey(key.Bytes(), nullptr);
  if (!pkey) return pkey.error();
  // Points are written uncompressed.
  if (!EVP_PKEY_set_utf8_string_param(pkey->get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                      "uncompressed")) {
    return sslError("encoding the public key");
  }
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey->get(), &der);
  if (len <= 0) return sslError("encoding the public key");
  // Copied so that OpenSSL's buffer can be released at once. Nothing in it is secret, so a plain
  // free is enough here.
  std::string body(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  std::vector<std::pair<std::string, std::string>> headers;
  // A key made from a passphrase carries its derivation along, for example "t=3,m=65536,p=4" and
  // the salt in base64. Without a KDF the block has no headers.
  if (kdf) {
    headers = {{std::string(kHeaderKDF), kdf->Name},
               {std::string(kHeaderParams),
                fmt::format("t={},m={},p={}", kdf->T, kdf->M, unsigned(kdf->P))},
               {std::string(kHeaderSalt), base::EncodeBase64(kdf->Salt)}};
  }
  return blockText("PUBLIC KEY", body, std::move(headers));
}

Result<Public> ParsePublic(std::string_view data) {
  std::optional<PEMBlock> block;
  std::string_view rest = data;
  // Blocks of other types are passed over. The loop relies on DecodePEM moving rest beyond the
  // block it returns.
  while ((block = detail::DecodePEM(rest))) {
    if (block->Type == "PUBLIC KEY") break;
  }
  if (!block) return Error("no PUBLIC KEY block found; pass a .pub file");
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  PKey pkey(d2i_PUBKEY(nullptr, &p, long(block->Bytes.size())));
  // d2i_PUBKEY moves p past what it read, so p must now stand at the end of the block. When extra
  // bytes follow a well-formed key, OpenSSL may have queued no error, and the fallback text
  // "trailing data" is used.
  if (!pkey ||
      p != reinterpret_cast<const unsigned char*>(block->Bytes.data()) + block->Bytes.size()) {
    return Errorf("reading the public key: {}",
                  Error("not a SubjectPublicKeyInfo: " + sslReason("trailing data")));
  }
  auto key = p256(pkey.get());
  if (!key) return key.error();
  Public pub{*key, std::nullopt};
  // Without the first header the key has no KDF. With it, a missing salt or parameter header is
  // read as empty text, and parseKDF then fails instead of returning a partial KDF.
  if (auto name = block->Header(kHeaderKDF)) {
    auto kdf = parseKDF(*name, block->Header(kHeaderParams).value_or(""),
                        block->Header(kHeaderSalt).value_or(""));
    if (!kdf) return kdf.error();
    pub.KDF = std::move(*kdf);
  }
  return pub;
}

Result<PrivateKey> ParsePrivate(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    auto block = detail::DecodePEM(rest);
    if (!block) return Error("no PRIVATE KEY or EC PRIVATE KEY block found; pass a .key file");
    // Some tools, such as openssl ecparam, write the curve's parameters in a block of their own
    // before the key. The first block of another type decides the outcome, even if a usable key
    // follows it.
    if (block->Type == "EC PARAMETERS") continue;
    // The decoders advance the pointer they are given, so they get this local one.
    const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
    long len = long(block->Bytes.size());
    PKey pkey;
    if (block->Type == "PRIVATE KEY") {
      P8 p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (p8) pkey.reset(EVP_PKCS82PKEY(p8.get()));
      if (!pkey) {
        return Errorf("reading the private key: {}",
                      Error("not a PKCS #8 private key: " + sslReason("malformed")));
      }
    } else if (block->Type == "EC PRIVATE KEY") {
      pkey.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
      if (!pkey) {
        return Errorf("reading the private key: {}",
                      Error("not a SEC 1 EC private key: " + sslReason("malformed")));
      }
    } else {
      return Errorf("the file holds a {} block; export identities are P-256 private keys",
                    block->Type);
    }
    // The parsed key has its own copy of the secret, so the decoded bytes can be wiped before the
    // curve check, which may still fail.
    OPENSSL_cleanse(block->Bytes.data(), block->Bytes.size());
    return privateP256(pkey.get());
  }
}

}  // namespace zarnu::keys
