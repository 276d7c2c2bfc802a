// The project's short name for Boost.Asio, declared once. It brings no Asio header in: each file
// includes the Asio headers it uses.
#pragma once

namespace boost::asio {}

namespace tavrin {

namespace asio = boost::asio;

}  // namespace tavrin
