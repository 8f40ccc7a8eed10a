#include "platform/system.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>

namespace platform {

namespace {
// Only the digest is used. By default OpenSSL's first use reads the system's OpenSSL
// configuration and registers every algorithm name and error text: more processor time than
// the rest of a cached transfer's own work. These options leave that out.
constexpr std::uint64_t kDigestOnly = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                      OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
} // namespace

Sha256Digest sha256(std::span<const std::byte> bytes) {
    if (OPENSSL_init_crypto(kDigestOnly, nullptr) != 1)
        throw std::runtime_error("Cannot initialize cache digest");
    const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot initialize cache digest");
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("Cannot calculate cache digest");
    return digest;
}

} // namespace platform
