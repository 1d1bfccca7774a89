#pragma once
// The 404, 413 and 500 handlers and the error log.

#include <string>

namespace halvorn::app {

class AppModule;

// 12 random upper-case hexadecimal digits.
std::string new_error_id();
void register_error_handlers(AppModule& core);

}  // namespace halvorn::app
