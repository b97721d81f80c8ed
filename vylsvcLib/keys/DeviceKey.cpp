#include "keys/DeviceKey.h"

#include <algorithm>
#include <stdexcept>

#include "keys/CryptUtl.h"
#include "core/Trace.h"

namespace {
constexpr BYTE kDpapiHeader[8] = {0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF};
}

DeviceKey::DeviceKey(const SecureBuffer& rawKey) {
    SecureBuffer sealed;
    if (!CryptUtl::EncryptDecryptBuffer(rawKey, sealed, true)) {
        WppTraceEntryError("DeviceKey", "DeviceKey::DeviceKey", __LINE__, "Key encryption failed");
        throw std::runtime_error("Key encryption failed");
    }
    key_.assign(sealed.begin(), sealed.end());
}

void DeviceKey::getDecryptedKey(SecureBuffer& rawKey) const {
    bool protectedForm = key_.size() >= sizeof(kDpapiHeader) &&
                         std::equal(std::begin(kDpapiHeader), std::end(kDpapiHeader), key_.begin());
    if (!key_.empty() && !protectedForm) {
        WppTraceEntryError("DeviceKey", "DeviceKey::getDecryptedKey", __LINE__,
                           "The key is not encrypted and therefore connot be decrypted");
        throw std::runtime_error("The key is not encrypted and therefore connot be decrypted");
    }
    // Empty bytes unprotect to no key at all, which is a failure here.
    if (key_.empty() || !CryptUtl::EncryptDecryptBuffer(key_, rawKey, false)) {
        WppTraceEntryError("DeviceKey", "DeviceKey::getDecryptedKey", __LINE__, "Key decryption failed");
        throw std::runtime_error("Key decryption failed");
    }
}
