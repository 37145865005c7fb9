#pragma once
// The little cryptography an OAuth client needs of its own: a digest, random bytes, an RSA
// signature over a JWT (RS256, PS256) with a key given as PEM text, and secrets kept at rest
// in a form only the current user can open again. OpenSSL 3 on POSIX; CNG (bcrypt) and
// CryptoAPI (crypt32) on Windows.

#include "rtl/exceptions.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zanpost::platform {

// Raised when a key cannot be read or used, or the system's crypto fails; the message says
// why (never key material).
class ECryptoError : public Exception {
public:
    explicit ECryptoError(const std::string& message) : Exception("ECryptoError", message) {}
};

// The SHA-256 digest: 32 raw bytes.
std::string sha256(std::string_view data);

// `count` cryptographically strong random bytes (RAND_bytes, BCryptGenRandom). Raises
// ECryptoError when the system cannot give them.
std::string random_bytes(std::size_t count);

// RS256 and PS256 (PSS: MGF1 with SHA-256, salt length 32).
enum class RsaPadding { pkcs1_v15, pss };

// Signs SHA-256(data) with the RSA private key found in `pem` (text that may also hold
// certificates): "-----BEGIN PRIVATE KEY-----" (PKCS#8, as in a Google service-account
// key's private_key and in `openssl req -newkey` output) or "-----BEGIN RSA PRIVATE
// KEY-----" (PKCS#1). The first key block counts. The raw signature, as long as the
// modulus. An encrypted key, no key, a damaged or non-RSA key: ECryptoError.
std::string rsa_sha256_sign(const std::string& pem, std::string_view data, RsaPadding padding);

// The DER bytes of the first "-----BEGIN CERTIFICATE-----" block of `pem`; empty when there
// is none (or it is not base64).
std::string pem_first_certificate(const std::string& pem);

// Secrets at rest. Windows: CryptProtectData for the current user without UI, so a copied
// file is useless to another user or on another machine. POSIX: the bytes unchanged; the
// file's mode 0600 (write_file_atomic's owner_only) is the protection there.
// unseal_for_user: nothing when the blob cannot be opened (another user or machine,
// damaged).
std::string seal_for_user(std::string_view plain);
std::optional<std::string> unseal_for_user(std::string_view sealed);
// True where sealing does more than copy the bytes (Windows).
bool sealing_protects() noexcept;

}  // namespace zanpost::platform
