#pragma once

// Records described as tuples of named member pointers, so one generic decoder per format can
// fill any record: unknown keys, duplicates and missing fields are handled once.

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace tovarlen::schema {

template <class Record, class T>
struct Field {
    using Type = T;
    std::string_view name;
    T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
    return {name, member};
}

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class Fields>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<Fields>>;

// Calls visit(field, index) for each field in declaration order, until one returns false.
template <class Fields, class Visit>
bool for_each_field(const Fields& fields, Visit&& visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (visit(std::get<I>(fields), I) && ...);
    }(std::make_index_sequence<field_count<Fields>>{});
}

}  // namespace tovarlen::schema
