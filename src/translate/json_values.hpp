#pragma once

// Reading the fields of a decoded JSON object that may hold anything: a field of another type than
// asked is taken as absent.

#include <boost/json.hpp>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>

namespace tovarlen::translate {

inline std::string string_at(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

inline const boost::json::object* object_at(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value != nullptr && value->is_object() ? &value->as_object() : nullptr;
}

inline const boost::json::array* array_at(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

// The elements of `array` that are objects; the others are taken as absent.
inline auto objects_in(const boost::json::array& array) {
    return array | std::views::filter([](const boost::json::value& value) { return value.is_object(); }) |
           std::views::transform(
               [](const boost::json::value& value) -> const boost::json::object& { return value.as_object(); });
}

// A count: a non-negative integer (a float that is whole is taken), else 0.
inline std::uint64_t count_at(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    if (value == nullptr) {
        return 0;
    }
    if (value->is_uint64()) {
        return value->as_uint64();
    }
    if (value->is_int64()) {
        return value->as_int64() > 0 ? static_cast<std::uint64_t>(value->as_int64()) : 0;
    }
    if (value->is_double() && value->as_double() >= 0 && value->as_double() < 1.8e19) {
        return static_cast<std::uint64_t>(value->as_double());
    }
    return 0;
}

}  // namespace tovarlen::translate
