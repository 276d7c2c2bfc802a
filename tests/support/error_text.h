// The message of the error of type E that a call raises, "<no error>" when it raises none.
#pragma once

#include <string>
#include <utility>

namespace testsupport {

template <class E, class F>
std::string messageOf(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace testsupport
