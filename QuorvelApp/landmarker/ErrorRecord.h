#pragma once
// An error as a domain, a code and one localised description. Constructors that fail throw it; calls that
// run per frame return it in an Expected.
#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

struct ErrorRecord : std::exception {
    std::string domain;
    long code = 0;
    std::string localizedDescription;

    ErrorRecord() = default;
    ErrorRecord(std::string domain_, long code_, std::string localizedDescription_)
        : domain(std::move(domain_)), code(code_), localizedDescription(std::move(localizedDescription_)) {}

    const char* what() const noexcept override { return localizedDescription.c_str(); }

    friend bool operator==(const ErrorRecord& a, const ErrorRecord& b) {
        return a.domain == b.domain && a.code == b.code && a.localizedDescription == b.localizedDescription;
    }
};

// A value or the error record that took its place.
template <class T>
class Expected {
public:
    Expected(T value) : content_(std::in_place_index<0>, std::move(value)) {}
    Expected(ErrorRecord error) : content_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return content_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() { return std::get<0>(content_); }
    const T& value() const { return std::get<0>(content_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const ErrorRecord& error() const { return std::get<1>(content_); }

private:
    std::variant<T, ErrorRecord> content_;
};

} // namespace quorvel
