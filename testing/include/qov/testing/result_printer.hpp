#pragma once
// GoogleTest's failure messages show a Result's value or its error text instead of its bytes.

#include <ostream>
#include <type_traits>

#include <gtest/gtest.h>

#include <qov/common/error.hpp>

namespace qov {

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
    if (!result) {
        *os << "error: " << result.error().message;
    } else if constexpr (std::is_void_v<T>) {
        *os << "success";
    } else {
        *os << ::testing::PrintToString(*result);
    }
}

}  // namespace qov
