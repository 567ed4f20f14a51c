#pragma once
// The command dispatcher: matches an invocation's name against the command table, byte for byte, and
// answers it exactly once: sync commands at once on the main thread, or, for those whose body may wait
// on a file or a worker's lock, from the runtime's keyed lanes when the body ends; async ones from a
// runtime task that reads the arguments and runs the body. An unknown name is not handled (false); the caller then rejects
// the call with the shell's not-found text.
//
// An async body starts at once on a thread of its own, so a call waits only for its own work. A call that
// leaves the main thread counts against its window's bounds on pending calls until it is answered, and an
// async body against the window's share of the command threads (platform/pending_calls.hpp); past either
// it is refused at once, as it is past the process's bound. The account service's commands run on threads
// of their own, beside every other call; a sign-in and a logout are never refused, and a newer sign-in
// overtakes the older ones. When its page goes, a call whose body has not begun (it waits for a thread, or
// for its place in the generation queue) is dropped and nothing of it is sent; of those that have begun,
// one whose result lives only in its answer is stopped, and one that leaves the user something runs on in
// the process's slice of such calls, its answer going nowhere. An account-bound call takes the session it
// was sent in along: the dispatcher notes that session as it accepts the call, and should that session end
// while the body waits for a thread, the body runs there and then, reading its argument before it finds
// its session gone.
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace calvisk {

class Folders;
class DataProtection;
class Opener;
class Dialogs;
class SessionStore;
class ImageViewerStateStore;
class HistoryDragPayloadSlot;
class RetouchPage;
class ModelingState;
class CommandTable;
class UpdateState;
class Installer;
class Runtime;
class PendingCalls;
struct VideoProviderSettings;
struct ImageGenServices;

// A command's answer. Objects keep their members in insertion order, so that an answer record can follow
// its table's order; a body may still return a nlohmann::json (keys in byte order), which converts here.
// A body that answers a large document builds it as ordered_json to spare that conversion's copy.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// What the command bodies reach besides their arguments. Pointers, so that a copy travels into an async
// task; each points at a value that lives as long as the application.
struct CommandServices {
  Shell* app = nullptr;  // the application handle
  SessionStore* session = nullptr;
  const Folders* folders = nullptr;
  DataProtection* protection = nullptr;
  Opener* opener = nullptr;
  Dialogs* dialogs = nullptr;  // main thread only, but for Dialogs::confirm
  ImageViewerStateStore* viewer_states = nullptr;
  HistoryDragPayloadSlot* drag_payload = nullptr;
  RetouchPage* retouch_page = nullptr;
  UpdateState* updates = nullptr;  // the process's own when null
  Installer* installer = nullptr;
  const ImageGenServices* imagegen = nullptr;  // limits and transfer settings of the image commands; defaults when null
  ModelingState* modeling = nullptr;  // the modeling tools' process-wide state
  const VideoProviderSettings* video_provider = nullptr;  // the product's own when null
  Runtime* runtime = nullptr;  // where async bodies run; the process's own when null
  PendingCalls* pending_calls = nullptr;  // each window's bounds on pending calls; the process's own when null
};

struct CommandInvocation {
  std::string command;
  InvokePayload payload;  // as the shell delivered it; handed to the argument readers unchanged
  std::string window_label;  // the window whose page made the call
  std::function<void(CommandResult)> answer;  // called at most once
  // The page that made the call, when the caller knows it: what becomes of the call when that page goes
  // follows its row. Without one, the call outlives every page. Either way it counts against its window's
  // bounds.
  std::shared_ptr<PageLife> page;
};

// Handles the invocation with the application's command table; false (and `call` untouched) when the
// name is not in it.
bool invoke_handler(CommandInvocation& call, const CommandServices& services);
bool invoke_handler(CommandInvocation& call, const CommandServices& services, const CommandTable& table);

// Makes the dispatcher the shell's handler of page calls: each one is answered through its reply, a name
// that no row has with the shell's "not found" text. `services` must outlive the shell's calls.
void dispatch_page_calls(Shell& shell, const CommandServices& services);

}  // namespace calvisk
