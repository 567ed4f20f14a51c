#pragma once
// The application context: the fixed build-time facts the client starts with (title, version,
// identifier, the main window, the window icon). It is made once, on a thread of its own with an 8 MiB
// stack, and is read-only afterwards.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_identity.hpp"
#include "platform/shell.hpp"

namespace calvisk {

inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::size_t kContextStackBytes = 8'388'608;
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextCreationFailed =
    "calvisk: the generated application context failed during creation";
// The process's exit code when the context cannot be made (and for every other fatal start-up error).
inline constexpr int kFatalStartupExitCode = 101;

struct AppContext {
  std::string product_title{kAppProductTitle};
  std::string version{kAppVersion};
  std::string identifier{kApplicationId};
  // The windows built when the event loop starts: the main window only.
  std::vector<WindowDef> windows;
  // The encoded default window icon; none leaves every window with the desktop's default.
  std::optional<std::vector<std::uint8_t>> default_icon;
};

WindowDef main_window_def(std::string_view title);

// The context with the given icon.
AppContext generate_app_context(std::optional<std::vector<std::uint8_t>> default_icon);

enum class ContextFailure {
  ThreadNotStarted,  // the 8 MiB thread could not be started
  CreationFailed,    // `make` ended abnormally
};

// Runs `make` on a new thread with a stack of `stack_bytes` and waits for it.
std::expected<AppContext, ContextFailure> build_app_context(const std::function<AppContext()>& make,
                                                            std::size_t stack_bytes = kContextStackBytes);

}  // namespace calvisk
