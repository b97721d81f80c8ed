/*
 * Compares buffers with CRYPTO_memcmp, whose running time does not depend on their contents.
 */
#include <openssl/crypto.h>

#include "platform/crypt.h"

namespace platform {

bool ConstantTimeEqual(const void* a, const void* b, std::size_t size) {
    // With size 0 the pointers are not touched.
    return size == 0 || CRYPTO_memcmp(a, b, size) == 0;
}

}  // namespace platform
