// Identity of an endpoint device or a peer computer: the words the firmware reports, in message order.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class UniqueID : public std::vector<std::uint32_t> {
public:
    using Base = std::vector<std::uint32_t>;

    UniqueID() = default;
    UniqueID(const Base& words) : Base(words) {}
    UniqueID(Base&& words) : Base(std::move(words)) {}
    UniqueID(std::initializer_list<std::uint32_t> words) : Base(words) {}

    // Parses the text form: hexadecimal words whose value fits 32 bits (leading zeros allowed, no
    // sign or prefix) separated by ':', white space allowed around each word. Throws
    // std::runtime_error on anything else.
    explicit UniqueID(const std::wstring& text);

    // Eight lower-case hexadecimal digits per word, joined by ':'. An empty identifier throws
    // std::out_of_range.
    std::wstring ToString() const;

    friend bool operator==(const UniqueID& a, const UniqueID& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
    friend std::strong_ordering operator<=>(const UniqueID& a, const UniqueID& b) {
        return static_cast<const Base&>(a) <=> static_cast<const Base&>(b);
    }
};
