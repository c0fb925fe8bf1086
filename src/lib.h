// The host's entry: `main` hands `app_main` to the run time, `app_main` calls
// `run`, and `run` performs the start-up and never returns.
#pragma once

#include <functional>

#include "shell/App.h"

namespace vellora {

inline constexpr int kStartFailure = 101;

// Extra plug-ins added to the builder after the program's own (a test seam).
using Customise = std::function<void(shell::Builder&)>;

// The start-up sequence on `platform`; answers the process's exit code.
int start(shell::Platform& platform, const Customise& customise = {});

[[noreturn]] void run();
int app_main();

// The run time's start routine: runs `entry` on this thread; a failure that
// escapes it is reported and becomes exit code 101.
int start_runtime(int (*entry)()) noexcept;
[[noreturn]] void exit_process(int code);

}  // namespace vellora
