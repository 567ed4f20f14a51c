// A real window under Xvfb: the test page (tests/e2e/dist) calls commands through the bridge, listens to
// events, loads local files by asset address, probes the bridge as a hostile page would, and reports
// back; this program checks the report, the window events and the close request, saves a screenshot and
// exits 0 (all good) or 1.
//   gtk_window_e2e <artifact folder> [call|fetch]   (how large answers travel; call by default)
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <fstream>
#include <iostream>
#include <thread>

#include "e2e_checks.hpp"
#include "gtk_choosers.hpp"
#include "platform/linux/gtk_dialogs.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace calvisk::gtk {
// The packed pages this program's shell serves, handed over as options.bundle in main.
std::span<const PackedFile> e2e_bundle();
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using calvisk::WindowEventKind;
using namespace calvisk::e2e;

// Null when the report has no "assets" object or that object lacks the key, because get gives null
// for a non-object.
json asset(const json& report, const char* key) { return get(get(report, "assets"), key); }

// Nested arrays `depth` deep around a 0, built without recursion.
nlohmann::ordered_json nested_arrays(std::size_t depth) {
  // Wraps the leaf once per step, moving the inner value so the growing tree is not copied: depth
  // 0 gives 0, depth 2 gives [[0]].
  nlohmann::ordered_json value = 0;
  for (std::size_t i = 0; i < depth; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// An answer whose first key would set the prototype if the answer were script source.
nlohmann::ordered_json proto_answer(std::size_t padding) {
  nlohmann::ordered_json answer;
  // ordered_json keeps insertion order, so "__proto__" comes out as the first key.
  answer["__proto__"] = {{"polluted", true}};
  answer["kept"] = 1;
  // A padding of 0 adds no member; the page asks for padding to make the same answer large for its
  // "protoLarge" probe.
  if (padding > 0) answer["pad"] = std::string(padding, 'p');
  return answer;
}

// What the page saw of an answer or event with a "__proto__" key.
void check_proto(const json& seen, const std::string& what) {
  // All four must match: "own" and "plainPrototype" true, "polluted" absent or null, and "inner"
  // equal to the object sent; a missing member comes back null from get and fails the check.
  check(get(seen, "own") == true && get(seen, "polluted").is_null() && get(seen, "plainPrototype") == true &&
            get(seen, "inner") == json{{"polluted", true}},
        what + ": \"__proto__\" arrives as a key", seen);
}

void check_probe(const json& probe, bool fetch_mode) {
  for (const char* key : {"deepMessage", "deepLargeMessage"}) {
    // The refusal text has to match word for word, the 512-level limit included, for both message
    // forms.
    check(get(probe, key) == "invalid arguments for command `echo`: JSON nesting is deeper than 512 levels",
          std::string("a message nested 600 deep is refused with an answer: ") + key, get(probe, key));
  }
  // Only the fact that the call was not resolved is checked here, not the wording of its refusal.
  check(get(probe, "deeperMessage").is_string() && get(probe, "deeperMessage") != "resolved",
        "a message nested 100,000 deep is refused with an answer", get(probe, "deeperMessage"));
  check(get(probe, "aliveAfterRaw") == json{{"alive", true}}, "raw deep and keyless posts leave the client alive",
        get(probe, "aliveAfterRaw"));
  check(get(probe, "lone") == json{{"text", "a\uFFFD"}, {"\uFFFD", "b\uFFFD\uFFFDc"}},
        "lone surrogates read as U+FFFD", get(probe, "lone"));
  check(get(probe, "loneCommand") == "Command echo\uFFFD not found", "a lone surrogate in a command name",
        get(probe, "loneCommand"));
  check(get(probe, "deepAnswer") == json{{"depth", 100000}, {"leaf", 0}}, "an answer nested 100,000 deep arrives",
        get(probe, "deepAnswer"));
  check(get(probe, "deepEvent") == 100000, "an event nested 100,000 deep arrives", get(probe, "deepEvent"));
  // This is the insertion order of the "ordered" command's answer, not the sorted key order that a
  // plain json object would give.
  check(get(probe, "orderedKeys") == json{"zeta", "alpha", "middle"}, "answer members keep their order",
        get(probe, "orderedKeys"));
  check_proto(get(probe, "proto"), "small answer");
  check_proto(get(probe, "protoLarge"), "large answer");
  check_proto(get(probe, "protoEvent"), "event");

  const json frame = get(probe, "frame");
  check(get(frame, "hasBridge") == false && get(frame, "hasHandler") == true && get(frame, "posted") == true,
        "the sandboxed frame reached the message handler but has no bridge", frame);
  // Any status other than 204 passes.
  check(get(frame, "invokePost") != 204, "the sandboxed frame's posted message body is refused", frame);
  // The pages of the bundle read local files by fetch (see the asset checks); no other origin may.
  check(get(frame, "assetRead") == false, "the sandboxed frame cannot read a local file", frame);
  check(get(frame, "bundleRead") == false, "the sandboxed frame cannot read the bundle by fetch", frame);

  // 3 << 20 is 3,145,728 characters, far above the 64 KiB large_message_chars set in main.
  check(get(probe, "large") == json{{"kind", "text"}, {"length", 3 << 20}, {"tail", "é\uFFFD"}},
        "a large message arrives as checked text", get(probe, "large"));
  check(get(probe, "largeBytes") == json{{"size", 1 << 20}, {"sum", 1 << 20}}, "a large byte payload arrives",
        get(probe, "largeBytes"));
  check(get(probe, "tooLong") == "the message is larger than the shell takes",
        "a message over the limit is refused with an answer", get(probe, "tooLong"));
  // 7,999,900 is 100 under the 8,000,000 max_message_bytes set in main.
  check(get(probe, "justFits") == 7'999'900, "a message just under the limit is taken", get(probe, "justFits"));
  // 3,000,000 characters take at least 30 parts of the 100,003 set in main; that odd part length
  // puts some part ends inside surrogate pairs.
  check(get(probe, "parts") == json{{"same", true}, {"length", 3'000'000}},
        "a message posted in parts arrives whole, surrogate pairs at part ends included", get(probe, "parts"));
  // The "gone" result is checked only when answers travel by fetch; in call mode nothing is
  // required of it.
  if (fetch_mode) {
    check(get(probe, "gone").is_string() && get(probe, "gone").get<std::string>().starts_with("Error: the answer is gone"),
          "a fetched answer that is gone settles the call", get(probe, "gone"));
  }
}

// second_saw holds the dumped arguments of each "second_saw" call, in arrival order.
void check_report(const json& report, const std::vector<std::string>& second_saw) {
  check(!report.contains("error"), "page script failed", get(report, "error"));
  check(get(report, "label") == "main", "window label on the page", get(report, "label"));
  check(get(report, "echo") == json{{"text", "你好"}, {"list", {1, 2, 3}}, {"nothing", nullptr}},
        "echo answer", get(report, "echo"));
  check(get(report, "async") == json{{"value", 7}, {"fromWorker", true}}, "answer from a worker",
        get(report, "async"));
  check(get(report, "unknown") == "Command no_such_command not found", "unknown command rejected",
        get(report, "unknown"));
  check(get(report, "fail") == "出错了: it failed", "error reply", get(report, "fail"));
  check(get(report, "bytes") == json{{"size", 4}, {"sum", 256}}, "byte payload",
        get(report, "bytes"));
  check(get(report, "big") ==
            json{{"length", 3 * 1024 * 1024}, {"head", "data:image/png;base64,"}, {"tail", "AAA="}},
        "large answer", get(report, "big"));
  // contains is checked as well, because get would also give null for a missing member.
  check(report.contains("internalTitle") && report["internalTitle"].is_null(), "built-in window operation",
        get(report, "internalTitle"));
  check(get(report, "pageEvent") == json{{"payload", {{"from", "page"}}}, {"name", "page-event"}},
        "event emitted by the page", get(report, "pageEvent"));
  const json native = {{"n", 42}, {"text", "事件"}};
  check(get(report, "nativeEvent") == native, "event emitted natively",
        get(report, "nativeEvent"));
  check(get(report, "nativeSeen") == json::array({native}), "unlisten removed its listener only",
        get(report, "nativeSeen"));
  // The hidden window must have sent exactly one event, compared as JSON after its dumped text is
  // parsed back.
  check(second_saw.size() == 1 && json::parse(second_saw[0]) == native, "event reached the hidden window");

  const json inside = asset(report, "inside");
  // The served size must equal the bytes write_png put in inside.png.
  check(get(inside, "status") == 200 && get(inside, "type") == "image/png" &&
            get(inside, "size") == static_cast<int>(sizeof kTinyPng),
        "file inside the scope is served", inside);
  check(get(report, "image") == 3, "image element loads an asset address", get(report, "image"));
  // All three reach home/private/outside.png from the images folder: directly, through the symlink
  // made in main, and through ".." steps out of it; each must get 403.
  for (const char* key : {"outside", "link", "dotdot"}) {
    check(get(asset(report, key), "status") == 403, std::string("refused: ") + key, asset(report, key));
  }
  check(get(asset(report, "allowed"), "status") == 200, "file allowed one by one", asset(report, "allowed"));
  check(get(asset(report, "missing"), "status") == 404, "missing file in scope", asset(report, "missing"));
  // fifo.png is the FIFO made in main; a 404 here also shows that serving it did not block.
  check(get(asset(report, "fifo"), "status") == 404, "a FIFO in the scope is not found, and nothing waits on it",
        asset(report, "fifo"));
  check(get(report, "location") == "calvisk://app/index.html", "navigation to another origin refused",
        get(report, "location"));
}

// Runs `next` from the loop once `ready` holds, looking every 10 ms; should it not hold within ten seconds,
// `next` runs all the same (and its checks fail).
void when(std::function<bool()> ready, std::function<void()> next) {
  // The Wait is owned by the timeout source until the last look, then freed right after next runs.
  struct Wait {
    std::function<bool()> ready;
    std::function<void()> next;
    int looks = 0;
  };
  g_timeout_add(10, [](gpointer data) -> gboolean {
    auto* wait = static_cast<Wait*>(data);
    // 1000 looks at 10 ms each give the ten-second bound.
    if (!wait->ready() && ++wait->looks < 1000) return G_SOURCE_CONTINUE;
    std::unique_ptr<Wait> done(wait);
    done->next();
    return G_SOURCE_REMOVE;
  }, new Wait{std::move(ready), std::move(next)});
}

// GTK's own choosers, shown from the loop and answered through their response, with `then` once all is
// seen: a chooser asked for a page already gone is never shown; a folder chosen in a chooser is answered
// while a save chooser opened after it is still up; that one, its page gone, is taken down at once and
// answers unanswered. Each answers once.
void check_choosers(const fs::path& folder, std::function<void()> then) {
  // The three stop sources each stand for a page; record returns a callback that logs "name:path"
  // or "name:closed" into answers.
  struct Round {
    calvisk::gtk::GtkDialogs dialogs;
    std::stop_source gone, folder_page, save_page;
    std::vector<std::string> answers;
    fs::path folder;
    std::function<void()> then;
    std::function<void(std::optional<fs::path>)> record(std::string name) {
      return [this, name](std::optional<fs::path> chosen) {
        answers.push_back(name + ":" + (chosen ? chosen->string() : "closed"));
      };
    }
  };
  // Shared because the record callbacks capture the raw this and the timeouts below must keep the
  // Round alive until the last answer.
  auto round = std::make_shared<Round>();
  round->folder = folder;
  round->then = std::move(then);
  // Stopped before asking, so the page of the "gone" request is already gone when ask_folder sees
  // it.
  round->gone.request_stop();
  round->dialogs.ask_folder({.title = "e2e gone"}, round->gone.get_token(), round->record("gone"));
  check(on_screen().choosers.empty(), "a chooser asked for a page already gone is not shown");
  round->dialogs.ask_folder({.title = "e2e folder"}, round->folder_page.get_token(), round->record("folder"));
  // Taken before the save chooser is asked for, so its one entry is the folder chooser.
  const auto first = on_screen().choosers;
  round->dialogs.ask_save_file({.title = "e2e save", .default_name = "scene.stl"}, round->save_page.get_token(),
                               round->record("save"));
  const auto both = on_screen().choosers;
  check(first.size() == 1 && both.size() == 2, "the two choosers on screen", json{first.size(), both.size()});
  if (first.size() != 1 || both.size() != 2) return round->then();
  // Entries are sorted by number and the save chooser was numbered after the folder chooser, so it
  // is the second.
  const int save_chooser = both[1].first;

  answer_chooser(first[0].second, folder);
  when([round] { return round->answers.size() >= 2; }, [round, save_chooser] {
    const std::vector<std::string> chosen = {"gone:closed", "folder:" + round->folder.string()};
    check(round->answers == chosen, "the folder chosen is answered, the save chooser still up", json(round->answers));
    check(chooser_on_screen(save_chooser) != nullptr, "the save chooser still up");
    // Stopping this source stands for the save chooser's page going away.
    round->save_page.request_stop();
    check(on_screen().choosers.empty(), "a chooser whose page went is taken down at once");
    when([round] { return round->answers.size() >= 3; }, [round] {
      // A moment more, for an answer that should not come.
      g_timeout_add(300, [](gpointer data) -> gboolean {
        // Takes back the heap shared_ptr passed below, releasing it when this one-shot callback
        // returns.
        std::unique_ptr<std::shared_ptr<Round>> kept(static_cast<std::shared_ptr<Round>*>(data));
        const Round& r = **kept;
        const std::vector<std::string> all = {"gone:closed", "folder:" + r.folder.string(), "save:closed"};
        check(r.answers == all, "a chooser whose page went answers once, unanswered", json(r.answers));
        // then is the step after the choosers: in main, the screenshot and the exit.
        r.then();
        return G_SOURCE_REMOVE;
      }, new std::shared_ptr<Round>(round));
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the artifacts go to the current folder and answers travel by call.
  const fs::path artifacts = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const bool fetch_mode = argc > 2 && std::string_view(argv[2]) == "fetch";
  fs::create_directories(artifacts);

  const auto temp_home = make_temp_home("calvisk-e2e");
  if (!temp_home) return 1;
  const fs::path home = *temp_home;
  // inside.png goes in this folder, while outside.png and the allowed file sit in home/private.
  const fs::path images = home / "Documents" / "trelisk" / "image";
  write_png(images / "inside.png");
  write_png(home / "private" / "outside.png");
  write_png(home / "private" / "allowed one.png");
  // A symlink inside the images folder that points at the file outside it, for the "link" case.
  fs::create_symlink(home / "private" / "outside.png", images / "link.png");
  // A failed mkfifo is only reported; the run goes on and the "fifo" check decides.
  if (::mkfifo((images / "fifo.png").c_str(), 0600) != 0) std::perror("mkfifo");

  calvisk::gtk::GtkShellOptions options;
  options.bundle = calvisk::gtk::e2e_bundle();
  options.folders = {home / "Documents", home, home / ".local" / "share" / "com.trelisk.brimova.client"};
  options.console_to_stderr = true;
  if (fetch_mode) options.large_answers = calvisk::gtk::AnswerTransport::Fetch;
  // Small thresholds, so that many messages take the posted way, in many parts of an odd length.
  options.large_message_chars = 64 * 1024;
  // An odd part length, so that parts do not end on even character boundaries.
  options.message_part_chars = 100'003;
  options.max_message_bytes = 8'000'000;
  // create returns an expected; its error text is printed and the temporary home removed.
  auto created = calvisk::gtk::GtkShell::create(options);
  if (!created) {
    std::cerr << "FAIL: shell: " << created.error() << "\n";
    fs::remove_all(home);
    return 1;
  }
  calvisk::gtk::GtkShell& shell = **created;
  // Only this one file of home/private is allowed; its name has a space in it.
  shell.allow_asset_path(home / "private" / "allowed one.png");

  // Threads of async_echo; they are joined only after the loop ends and before the shell is
  // destroyed.
  std::vector<std::thread> workers;
  std::vector<std::string> second_saw;
  std::optional<json> report;
  int frame_runs = 0;
  bool second_ready = false;
  bool emit_asked = false;
  int main_loaded = 0;
  int close_requests = 0;
  bool finishing = false;

  // Called from both "please_emit" and "ready", so whichever comes second sends the event.
  auto maybe_emit = [&] {
    if (second_ready && emit_asked) (void)shell.emit("native-event", {{"n", 42}, {"text", "事件"}});
  };

  // After the report (and the hidden window's echo of the event): window checks, screenshot, exit.
  auto finish = [&] {
    // Called from both "report" and "second_saw"; it goes on only once both have arrived, and
    // finishing keeps it to a single run.
    if (finishing || !report || second_saw.empty()) return;
    finishing = true;
    check_report(*report, second_saw);
    check_probe(get(*report, "probe"), fetch_mode);
    check(frame_runs == 0, "no command from the sandboxed frame ran");
    check(main_loaded >= 1, "page load finished event");
    calvisk::Window* main_window = shell.get_window("main");
    check(main_window != nullptr, "main window by label");
    // Without the main window the remaining checks cannot run, so the process exits with 1 at
    // once.
    if (!main_window) return shell.request_exit(1);
    check(shell.windows().size() == 2, "two windows");
    check(*main_window->is_visible(), "main window visible");
    check(!*shell.get_window("second")->is_visible(), "second window hidden");
    // The state asked for is the answer at once, whenever (and whether) the window manager follows.
    for (const bool on : {true, false, true, false}) {
      check(main_window->set_fullscreen(on).has_value(), "full screen asked");
      check(main_window->is_fullscreen() == on, std::string("full screen state straight after asking for ") +
                                                    (on ? "it" : "a normal window"));
    }

    // The first close request is stopped by the listener below; the window stays.
    check(main_window->close().has_value(), "close request");
    // The listener below counts this as the first request and prevents it.
    check(close_requests == 1 && shell.get_window("main") != nullptr, "close request prevented");
    check(main_window->set_icon(std::span<const std::uint8_t>(kTinyPng, sizeof kTinyPng)).has_value(), "icon");
    // Eight bytes hold only the PNG signature, so no image can be decoded from them.
    check(!main_window->set_icon(std::span<const std::uint8_t>(kTinyPng, 8)).has_value(), "broken icon refused");

    // Then GTK's own choosers, and at their end the screenshot and the exit.
    fs::create_directories(home / "chosen");
    // The chain continues in check_choosers' then: screenshot, exit request, final close.
    check_choosers(home / "chosen", [&] {
      shell.save_snapshot("main", artifacts / "gtk_window_e2e.png", [&](std::expected<void, std::string> saved) {
        check(saved.has_value(), "screenshot: " + (saved ? std::string() : saved.error()));
        std::cerr << "screenshot: " << (artifacts / "gtk_window_e2e.png").string() << "\n";
        // failures already includes the screenshot check just above.
        shell.request_exit(failures == 0 ? 0 : 1);
        // Not prevented this time: the window goes.
        (void)shell.get_window("main")->close();
        check(shell.get_window("main") == nullptr, "second close request closes");
      });
    });
  };

  shell.add_window_listener([&](calvisk::Window& w, calvisk::WindowEvent& ev) {
    if (w.label() == "main" && ev.kind() == WindowEventKind::PageLoaded) ++main_loaded;
    // The pre-increment compared with 1 prevents only the first close request of the main window.
    if (w.label() == "main" && ev.kind() == WindowEventKind::CloseRequested && ++close_requests == 1) ev.prevent();
  });

  shell.set_invoke_handler([&](calvisk::Invocation call) {
    // args points at the JSON of a text payload or a parsed payload, and is null for a byte
    // payload.
    const auto* text = std::get_if<calvisk::JsonArgsText>(&call.payload);
    const auto* args = text ? &text->json() : std::get_if<json>(&call.payload);
    const std::string& cmd = call.command;
    if (cmd == "echo" && args) {
      call.reply.reply(*args);
    } else if (cmd == "async_echo" && args) {
      const auto main_thread = std::this_thread::get_id();
      // The worker holds its own copy of the call and the arguments; fromWorker is true only when
      // it replies off the main thread.
      workers.emplace_back([call, main_thread, value = *args]() mutable {
        value["fromWorker"] = std::this_thread::get_id() != main_thread;
        call.reply.reply(value);
      });
    } else if (cmd == "fail") {
      call.reply.reject("出错了: it failed");
    } else if (cmd == "bytes") {
      const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
      int sum = 0;
      if (bytes) {
        for (auto b : *bytes) sum += b;
      }
      // When the payload is not bytes, the answer is size 0 and sum 0.
      call.reply.reply({{"size", bytes ? bytes->size() : 0}, {"sum", sum}});
    } else if (cmd == "big" && args) {
      std::string data = "data:image/png;base64,";
      // For size 3,145,728: the 22-character prefix is padded with 'Q' up to 3,145,724, then
      // "AAA=" makes exactly 3,145,728.
      data.resize(args->value("size", std::size_t{0}) - 4, 'Q');
      data += "AAA=";
      call.reply.reply(std::move(data));
    } else if (cmd == "please_emit") {
      emit_asked = true;
      call.reply.reply(nullptr);
      maybe_emit();
    } else if (cmd == "ready") {
      // Only a "ready" from the window labelled "second" sets this; a "ready" from any other
      // window clears it.
      second_ready = call.window_label == "second";
      call.reply.reply(nullptr);
      maybe_emit();
    } else if (cmd == "second_saw" && args) {
      // Kept as dumped text and parsed back in check_report.
      second_saw.push_back(args->dump());
      call.reply.reply(nullptr);
      finish();
    } else if (cmd == "paths") {
      call.reply.reply({{"inside", (images / "inside.png").string()},
                        {"outside", (home / "private" / "outside.png").string()},
                        {"link", (images / "link.png").string()},
                        {"dotdot", (images / ".." / ".." / ".." / "private" / "outside.png").string()},
                        {"allowed", (home / "private" / "allowed one.png").string()},
                        {"missing", (images / "missing.png").string()},
                        {"fifo", (images / "fifo.png").string()}});
    } else if (cmd == "mode") {
      call.reply.reply(fetch_mode ? "fetch" : "call");
    } else if (cmd == "deep" && args) {
      // Without a "depth" member, the answer is [0].
      call.reply.reply(nested_arrays(args->value("depth", std::size_t{1})));
    } else if (cmd == "deep_event" && args) {
      call.reply.reply(nullptr);
      (void)shell.emit("deep-event", nested_arrays(args->value("depth", std::size_t{1})));
    } else if (cmd == "ordered") {
      nlohmann::ordered_json answer;
      answer["zeta"] = 1;
      answer["alpha"] = 2;
      answer["middle"] = 3;
      call.reply.reply(std::move(answer));
    } else if (cmd == "proto" && args) {
      call.reply.reply(proto_answer(args->value("padding", std::size_t{0})));
    } else if (cmd == "proto_event") {
      call.reply.reply(nullptr);
      (void)shell.emit("proto-event", json::parse(R"({"__proto__":{"polluted":true},"kept":1})"));
    } else if (cmd == "frame_ran") {
      ++frame_runs;
      call.reply.reply(nullptr);
    } else if (cmd == "sizes") {
      // These members are read only when the arguments came as text; parsed JSON gives "json" with
      // length 0 and a null tail.
      const auto data = text ? text->member("data") : std::nullopt;
      const auto tail = text ? text->member("tail") : std::nullopt;
      call.reply.reply({{"kind", text ? "text" : "json"},
                        {"length", data ? data->to_json().get_ref<const std::string&>().size() : 0},
                        {"tail", tail ? tail->to_json() : json()}});
    } else if (cmd == "text_size" && text) {
      call.reply.reply(text->member("text")->string().value_or("").size());
    } else if (cmd == "echo_text" && text) {
      call.reply.reply(text->member("text")->string().value_or("not a string"));
    } else if (cmd == "gone") {
      // A large answer, parked for the page and then forgotten before the page comes for it.
      call.reply.reply(std::string(512 * 1024, 'g'));
      // Posted, so the forgetting runs on a later turn of the loop, after this reply is handed
      // over.
      shell.post([&shell] { shell.forget_parked_answers("main"); });
    } else if (cmd == "report" && args) {
      report = *args;
      call.reply.reply(nullptr);
      finish();
    } else {
      // The same text the page expects for "no_such_command".
      call.reply.reject(calvisk::command_not_found_text(cmd));
    }
  });

  calvisk::WindowDef main_def;
  main_def.label = "main";
  main_def.title = "calvisk e2e";
  main_def.width = 900;
  main_def.height = 600;
  main_def.min_width = 400;
  main_def.min_height = 300;
  main_def.centered = true;
  shell.add_startup_window(main_def);
  // The hidden second window copies the main window's definition; asking for it again with the
  // same label must fail.
  shell.set_setup_hook([&](calvisk::Shell& s) {
    calvisk::WindowDef second = main_def;
    second.label = "second";
    second.visible = false;
    auto built = s.create_window(second);
    check(built.has_value(), "hidden window built");
    check(!s.create_window(second).has_value(), "duplicate label refused");
  });

  // The whole run is bounded here rather than by ctest alone, so that a hang still says what it missed.
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        // Fires only when the run has not exited within 60 seconds, for example when finish never
        // got both the report and the second window's echo.
        auto* s = static_cast<calvisk::gtk::GtkShell*>(data);
        std::cerr << "FAIL: timed out waiting for the page\n";
        s->request_exit(1);
        return G_SOURCE_REMOVE;
      },
      &shell);

  // run returns an expected: an error text, or the exit code passed to request_exit.
  auto code = shell.run();
  for (auto& t : workers) t.join();
  // The shell is destroyed before its temporary home is removed.
  created->reset();
  fs::remove_all(home);
  if (!code) {
    std::cerr << "FAIL: " << code.error() << "\n";
    return 1;
  }
  if (*code != 0 || failures != 0) {
    std::cerr << failures << " check(s) failed\n";
    return 1;
  }
  std::cerr << "e2e: all checks passed\n";
  return 0;
}
