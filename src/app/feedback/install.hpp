#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::feedback {

// Feedback reports: the page keys of the Feedback page and the submit and retry routes.
void install(AppModule& core);

}  // namespace halvorn::app::feedback
