#pragma once

#include <stdexcept>
#include <string>

namespace halvorn {

// A failure whose text is the message for the administrator; route handlers show it (often inside
// a fixed sentence). Anything else escaping a handler is an unexpected failure (error page).
class UserError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace halvorn
