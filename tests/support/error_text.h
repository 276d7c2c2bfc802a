// The message of the error of type E that a call raises, "<no error>" when it raises none.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

template <class E>
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace testsupport
