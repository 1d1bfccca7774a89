#pragma once

namespace halvorn::app {
class AppModule;
}

namespace halvorn::app::guide {

// Guide building: the core implementations of the guide's replaceable operations, the sources,
// matching, merged guide and automation routes, their page keys, the job state and the scheduler
// as a background worker.
void install(AppModule& core);

}  // namespace halvorn::app::guide
