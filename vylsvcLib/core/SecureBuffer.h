// A byte buffer for secrets: its storage is wiped (SecureZeroMemory) whenever it is released, also
// when it grows and on every exception path, since the vector's allocator does the wiping.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "platform/types.h"

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureZeroMemory(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBuffer = std::vector<BYTE, WipingAllocator<BYTE>>;

// Wipes the bytes in use now (the allocator wipes the storage when it goes).
inline void Wipe(SecureBuffer& buffer) {
    if (!buffer.empty()) SecureZeroMemory(buffer.data(), buffer.size());
    buffer.clear();
}
