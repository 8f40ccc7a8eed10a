#include "platform/system.h"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

namespace platform {

namespace {
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
} // namespace

Sha256Digest sha256(std::span<const std::byte> bytes) {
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
