// Every command that reads or writes a file, driven through the dispatcher as a page calls it, with a
// hostile thing planted where the command reads or writes: a FIFO, a link leading out of the folder, a
// hard link to a file outside, a folder, a character device, a file one byte over the command's limit and
// a name of 255 bytes. Each case checks the command's answer (the Part's text, or the sound behaviour),
// that the outside file is unchanged, that no temporary of this process is left anywhere, and that a
// synchronous command sent right after is answered: nothing blocked the calling (main) thread. A watchdog
// ends the test program instead of letting a blocked open hang it for ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "core/file_leftovers.hpp"
#include "core/file_names.hpp"
#include "core/file_writing.hpp"
#include "core/text.hpp"
#include "history/file_writer.hpp"
#include "history/history_fixture.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "session/session_test_support.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_bytes;
using test::write_bytes;

// The things a row can plant where a command reads or writes.
enum class Kind { Fifo, LinkOut, HardLink, Folder, Device, OverLimit, LongName };

// Labels for traces, for the watchdog message and for the printed output.
std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::Fifo: return "FIFO";
    case Kind::LinkOut: return "link out";
    case Kind::HardLink: return "hard link";
    case Kind::Folder: return "folder";
    case Kind::Device: return "device";
    case Kind::OverLimit: return "one byte over the limit";
    case Kind::LongName: return "255-byte name";
  }
  // Only reached for a value outside the enumerators.
  return "?";
}

// The kinds every row can plant. OverLimit and LongName are added per row, as they need a size
// limit or a name that fits the place.
constexpr Kind kFiveKinds[] = {Kind::Fifo, Kind::LinkOut, Kind::HardLink, Kind::Folder, Kind::Device};
// The one file outside the case's folders. A read that returns this content went through a link to
// it, and the snapshot check in run_rows shows that no write ever reached it.
const std::string kOutsideContent = R"({"outside":true})";
// What a planted long-named file holds, so a command that reads it can be told apart from one that
// reads the outside file.
const std::string kRegularContent = R"({"regular":true})";

// Ends the test program when a case has not finished in time: a blocked open would otherwise hang it.
class Watchdog {
 public:
  // The thread starts watching at once; until the first arm() the deadline lies an hour ahead.
  Watchdog() : thread_([this] { watch(); }) {}
  // stop_ is set under the lock and the watcher is woken, so join() returns without waiting out a
  // deadline.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Each arm gives the named step 90 seconds from now and wakes the watcher, so it waits for the
  // new deadline rather than the old one.
  void arm(std::string label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    cv_.notify_all();
  }

 private:
  // wait_until also returns on a notify or spuriously, so a timeout alone is not trusted: the
  // deadline is checked again, since arm() may have moved it. std::_Exit ends the process without
  // running destructors, which a thread blocked in an open could otherwise stall; stderr is
  // flushed by hand before it.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !stop_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "hostile files: %s never finished; a call blocked\n", label_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string label_ = "set-up";
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Declared last, so the mutex, the flags and the deadline exist before the thread runs watch().
  std::thread thread_;
};

// A name of exactly 255 bytes ending in `suffix`, mostly Chinese characters.
std::string long_name(std::string_view suffix) {
  // Each "长" is three bytes in UTF-8. Characters are added only while one more still leaves room
  // for the suffix, then single-byte 'n' fill the rest, so the limit is hit exactly and no
  // character is split. With a limit of 255 and ".png": 83 characters make 249 bytes, 249 + 3 + 4
  // = 256 stops the loop, then 255 − 4 − 249 = 2 'n' are added, and 249 + 2 + 4 = 255.
  std::string name;
  while (name.size() + 3 + suffix.size() <= kMaxFileNameBytes) name += "长";
  name.append(kMaxFileNameBytes - suffix.size() - name.size(), 'n');
  return name + std::string(suffix);
}

// PNG bytes from the test helper, padded with 'h' to the given size; the default is 300 bytes.
std::string png(std::size_t size = 300) { return test::png_bytes(size, 'h'); }
// The form in which the reference-image command takes its images.
std::string data_url(const std::string& bytes) { return "data:image/png;base64," + base64_encode(bytes); }

// One case's world: folders of its own, an application on the fake shell with its services, a project
// folder, a folder for anything else, and a folder outside with the one file that must never change.
struct Env {
  // Every path of the case lies under this temporary folder, so leftovers() walks all of it.
  test::TempDir dir;
  FakeFolders folders{dir.path() / "sys"};
  FakeDialogs dialogs;
  FakeDataProtection protection;
  ModelingState modeling{ModelingConfig{}};
  // Declared after the services it is given, so it is destroyed before them.
  test::ShellApp app;
  fs::path project = dir.path() / "project";
  fs::path work = dir.path() / "work";
  fs::path outside = dir.path() / "outside";
  // Set by run_rows; each call re-arms it with its own label.
  Watchdog* watchdog = nullptr;
  std::string label;

  // Services are installed before any command is sent. documents_path is dereferenced here, so it
  // is taken to be set.
  Env() {
    app.state.services.folders = &folders;
    app.state.services.dialogs = &dialogs;
    app.state.services.protection = &protection;
    app.state.services.modeling = &modeling;
    fs::create_directories(*folders.documents_path);
    fs::create_directories(project);
    fs::create_directories(work);
    write_bytes(outside / "outside.json", kOutsideContent);
  }

  // The folder of generated images waiting to be saved to history, under the local data folder.
  fs::path pending() const { return folders.local_path / "pending-generated"; }
  fs::path outside_file() const { return outside / "outside.json"; }

  // Calls the command as a page would, then a trivial synchronous command: both must be answered.
  test::Result call(const std::string& command, json args = json::object()) {
    // Every call gets a fresh 90 seconds and a label naming the command, so a hang is reported at
    // the call that blocked.
    if (watchdog) watchdog->arm(label + ": " + command);
    auto answer = app.shell.invoke("main", command, std::move(args));
    // Sent right after the command under test, to the same page. If that command had blocked the
    // main thread, this would never be answered.
    auto probe = app.shell.invoke("main", "resolve_generated_image_output", json{{"mode", "自由生成"}});
    // Both answers are needed before the checks below.
    app.wait_for([&] { return answer->delivered && probe->delivered; });
    EXPECT_TRUE(probe->delivered && probe->result.has_value()) << label << ": the probe after " << command;
    EXPECT_TRUE(answer->delivered) << label << ": " << command << " never answered";
    // Only the command's own answer is returned; the probe is checked here.
    return answer->result;
  }
};

// Puts the hostile thing of `kind` at `path`; false when this system cannot make it (a device node needs
// the right to make one).
bool plant(Env& env, Kind kind, const fs::path& path, std::uint64_t limit, const std::string& content, bool long_file) {
  // Places can lie deep, under folders such as .records or .history-metadata, which must exist
  // before anything is planted in them.
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Kind::Fifo:
      // Returns false when mkfifo fails, and run_rows then skips the case.
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Kind::LinkOut:
      // A name inside the case's folders that resolves to the outside file.
      fs::create_symlink(env.outside_file(), path);
      return true;
    case Kind::HardLink:
      // A second name for the outside file's own data. A write through it in place would change
      // the outside content, which the snapshot check catches.
      fs::create_hard_link(env.outside_file(), path);
      return true;
    case Kind::Folder:
      fs::create_directory(path);
      return true;
    case Kind::Device:
      // A character device node. mknod fails without the right to make one, and false makes
      // run_rows skip the case.
      return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    case Kind::OverLimit:
      write_bytes(path, "");
      // An empty file grown to limit + 1 bytes without writing them; with a limit of 1 << 20 the
      // file has 1,048,577 bytes.
      fs::resize_file(path, limit + 1);
      return true;
    case Kind::LongName:
      // With long_file false nothing is planted, and the command itself must make something under
      // the long name.
      if (long_file) write_bytes(path, content);
      return true;
  }
  // Only reached for a value outside the enumerators.
  return false;
}

// Temporaries of the client anywhere under `root`: names that carry the file layer's mark.
std::vector<std::string> leftovers(const fs::path& root) {
  // Errors go into ec instead of being thrown. The first one ends the walk, and whatever was found
  // by then is returned. Links to folders are not followed, so the walk stays under root.
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // is_marked_temp_name decides what counts as a temporary of the file layer.
    if (is_marked_temp_name(name)) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// One level deep, file name to content. For the outside folder that is only outside.json, so a
// change to its bytes or a new file beside it shows up.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = read_bytes(entry.path());
  return files;
}

// One command, or one place a command touches, with the kinds planted there. place runs before
// plant(), so it can also prepare the case: files the command needs, a dialog answer or a sign-in.
struct Row {
  std::string name;
  std::vector<Kind> kinds;
  // Where the hostile thing goes (for LongName: the path with the long name).
  std::function<fs::path(Env&, Kind)> place;
  // Runs the command(s) with the planted thing at `planted` and checks the answers.
  std::function<void(Env&, Kind, const fs::path& planted)> run;
  std::uint64_t limit = 0;                 // OverLimit: a file of limit + 1 bytes
  std::string content = kRegularContent;   // LongName: the file under the long name
  bool long_file = true;                   // LongName: plant a file (else the long name stays free)
};

// Local name, so the rows below can write rejected(...) without the test:: prefix.
test::Result rejected(std::string text) { return test::rejected(std::move(text)); }

// The image name a row plants under: the 255-byte name for LongName, otherwise x.png.
std::string image_place_name(Kind kind) { return kind == Kind::LongName ? long_name(".png") : "x.png"; }

// An error answer gives an empty list, so a comparison against the expected paths fails instead of
// throwing. Sorting makes the order of the listing irrelevant.
std::vector<std::string> file_paths(const test::Result& rows, const char* key) {
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back(row[key].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Each row plants the five kinds plus those that the command's file can meet; with() appends the
// extras.
std::vector<Row> history_rows() {
  std::vector<Row> rows;
  std::vector<Kind> all(std::begin(kFiveKinds), std::end(kFiveKinds));
  auto with = [&](std::vector<Kind> extra) {
    auto kinds = all;
    kinds.insert(kinds.end(), extra.begin(), extra.end());
    return kinds;
  };

  // Reading follows links, so both a link out and a hard link return the outside content. The
  // limit is 64 × 1024 × 1024 = 67,108,864, so the planted file has 67,108,865 bytes and is
  // refused as too large. A FIFO, a folder or a device gets the not-found text.
  rows.push_back({"read_local_image", with({Kind::OverLimit, Kind::LongName}),
                  [](Env& e, Kind k) { return e.work / image_place_name(k); },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("read_local_image", {{"path", p.string()}});
                    switch (k) {
                      case Kind::LinkOut:
                      case Kind::HardLink:
                        ASSERT_TRUE(r.has_value()) << r.error();
                        EXPECT_EQ((*r)["data_url"], "data:image/png;base64," + base64_encode(kOutsideContent));
                        break;
                      case Kind::OverLimit:
                        EXPECT_EQ(r, rejected("读取图片失败 " + p.string() + ": 文件过大"));
                        break;
                      case Kind::LongName:
                        ASSERT_TRUE(r.has_value()) << r.error();
                        EXPECT_EQ((*r)["name"], p.filename().string());
                        break;
                      default:
                        EXPECT_EQ(r, rejected("未读取到本地图片"));
                    }
                  },
                  64ull * 1024 * 1024});

  // The planted thing is the image whose sidecar is asked for. A hard link is a regular file and
  // gets its sidecar. A long image name fails because ".history.json" takes the sidecar's name
  // past the limit, which the system reports as "File name too long".
  rows.push_back({"persist_generation_history_metadata (the image)", with({Kind::LongName}),
                  [](Env& e, Kind k) { return e.project / image_place_name(k); },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("persist_generation_history_metadata",
                                          {{"imagePath", p.string()}, {"metadata", {{"prompt", "p"}}}});
                    if (k == Kind::HardLink) {
                      ASSERT_TRUE(r.has_value()) << r.error();
                      EXPECT_TRUE(fs::is_regular_file(e.project / ".history-metadata" / "x.png.history.json"));
                    } else if (k == Kind::LongName) {
                      ASSERT_FALSE(r.has_value());
                      EXPECT_TRUE(r.error().starts_with("保存生成历史详情失败 ")) << r.error();
                      EXPECT_TRUE(r.error().ends_with(": File name too long")) << r.error();
                    } else {
                      // Never a sidecar beside whatever a link leads to, nor for anything but a file.
                      EXPECT_EQ(r, rejected("生成历史图片路径不是文件"));
                      EXPECT_FALSE(fs::exists(e.project / ".history-metadata"));
                    }
                  },
                  0, png()});

  // y.png is a valid image, and the planted thing takes the place of its sidecar. A folder there
  // fails, with the path resolved through fs::canonical as the text shows it. Every other kind
  // ends as a regular file holding the new metadata, so nothing is written through a link or into
  // a FIFO or device.
  rows.push_back({"persist_generation_history_metadata (the sidecar)", all,
                  [](Env& e, Kind) {
                    write_bytes(e.project / "y.png", png());
                    return e.project / ".history-metadata" / "y.png.history.json";
                  },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("persist_generation_history_metadata",
                                          {{"imagePath", (e.project / "y.png").string()}, {"metadata", {{"prompt", "p"}}}});
                    const fs::path sidecar = fs::canonical(e.project) / ".history-metadata" / "y.png.history.json";
                    if (k == Kind::Folder) {
                      EXPECT_EQ(r, rejected("保存生成历史详情失败 " + sidecar.string() + ": Is a directory"));
                      return;
                    }
                    ASSERT_TRUE(r.has_value()) << r.error();
                    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                    EXPECT_EQ(test::read_json(p)["prompt"], "p");
                  }});

  // Only regular files are listed: ok.png always, and the planted name only for a hard link or a
  // long name. The shell's asset scope admits exactly the listed paths.
  rows.push_back({"list_project_images", with({Kind::LongName}),
                  [](Env& e, Kind k) {
                    write_bytes(e.project / "ok.png", png());
                    return e.project / image_place_name(k);
                  },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("list_project_images", {{"projectName", "p"}, {"outputDir", e.project.string()}});
                    ASSERT_TRUE(r.has_value()) << r.error();
                    std::vector<std::string> expected{(e.project / "ok.png").string()};
                    const bool media = k == Kind::HardLink || k == Kind::LongName;
                    if (media) expected.push_back(p.string());
                    std::sort(expected.begin(), expected.end());
                    EXPECT_EQ(file_paths(r, "file_path"), expected);
                    EXPECT_EQ(e.app.shell.asset_scope().allows(p), media);
                  }});

  // A cached image in the pending folder is listed, and admitted to the asset scope, only when it
  // is a regular file.
  rows.push_back({"list_pending_history (a cached image)", with({Kind::LongName}),
                  [](Env& e, Kind k) { return e.pending() / image_place_name(k); },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("list_pending_history");
                    ASSERT_TRUE(r.has_value()) << r.error();
                    const bool media = k == Kind::HardLink || k == Kind::LongName;
                    EXPECT_EQ(file_paths(r, "filePath"), media ? std::vector<std::string>{p.string()} : std::vector<std::string>{});
                    EXPECT_EQ(e.app.shell.asset_scope().allows(p), media);
                  },
                  0, png()});

  // Whatever sits at a record's place, nothing is listed and the listing still succeeds.
  rows.push_back({"list_pending_history (a record)", all,
                  [](Env& e, Kind) { return e.pending() / ".records" / "0000.json"; },
                  [](Env& e, Kind, const fs::path&) {
                    const auto r = e.call("list_pending_history");
                    ASSERT_TRUE(r.has_value()) << r.error();
                    EXPECT_TRUE(r->empty()) << r->dump();
                  }});

  // The planted thing is the pending image to save again. A hard link is saved, a long name fails
  // when its sidecar is written, and anything that is not a regular file counts as missing.
  rows.push_back({"retry_history_save (the image)", with({Kind::LongName}),
                  [](Env& e, Kind k) { return e.pending() / image_place_name(k); },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("retry_history_save", {{"filePath", p.string()}, {"metadata", json::object()}});
                    if (k == Kind::HardLink) {
                      ASSERT_TRUE(r.has_value()) << r.error();
                    } else if (k == Kind::LongName) {
                      ASSERT_FALSE(r.has_value());
                      EXPECT_TRUE(r.error().starts_with("保存生成历史详情失败 ")) << r.error();
                    } else {
                      EXPECT_EQ(r, rejected("本地图片缺失，无法重新保存"));
                    }
                  },
                  0, png()});

  // The target of a retry lies under the chosen folder and the mode's folder, with the source's
  // name. Whatever is planted there, the retry refuses to overwrite it and the pending source
  // keeps its bytes.
  rows.push_back({"retry_history_save (the target)", all,
                  [](Env& e, Kind) {
                    write_bytes(e.pending() / "src.png", png());
                    return e.work / "chosen" / "自由生成" / "src.png";
                  },
                  [](Env& e, Kind, const fs::path&) {
                    const auto r = e.call("retry_history_save", {{"filePath", (e.pending() / "src.png").string()},
                                                                 {"outputDir", (e.work / "chosen").string()},
                                                                 {"metadata", json::object()}});
                    ASSERT_FALSE(r.has_value());
                    EXPECT_TRUE(r.error().starts_with("目标文件已存在或无法保存，未覆盖: ")) << r.error();
                    EXPECT_EQ(read_bytes(e.pending() / "src.png"), png());
                  }});

  // The dialog answers with out/saved.png. A FIFO, folder or device as source is refused and
  // nothing is written. Links are followed, so both link kinds copy the outside content.
  rows.push_back({"save_history_image_as (the source)", with({Kind::LongName}),
                  [](Env& e, Kind k) {
                    fs::create_directories(e.work / "out");
                    e.dialogs.answer_save(e.work / "out" / "saved.png");
                    return e.work / image_place_name(k);
                  },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("save_history_image_as", {{"sourcePath", p.string()}});
                    if (k == Kind::Fifo || k == Kind::Folder || k == Kind::Device) {
                      EXPECT_EQ(r, rejected("当前图片原始路径不是文件"));
                      EXPECT_FALSE(fs::exists(e.work / "out" / "saved.png"));
                      return;
                    }
                    ASSERT_TRUE(r.has_value()) << r.error();
                    EXPECT_EQ(read_bytes(e.work / "out" / "saved.png"), k == Kind::LongName ? png() : kOutsideContent);
                  },
                  0, png()});

  // The planted thing is where the dialog says to save. A folder fails; anything else is replaced
  // by a regular file holding the image.
  rows.push_back({"save_history_image_as (the target)", all,
                  [](Env& e, Kind) {
                    write_bytes(e.work / "src.png", png());
                    e.dialogs.answer_save(e.work / "out" / "x.png");
                    return e.work / "out" / "x.png";
                  },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("save_history_image_as", {{"sourcePath", (e.work / "src.png").string()}});
                    if (k == Kind::Folder) {
                      EXPECT_EQ(r, rejected("图片另存为失败 " + p.string() + ": Is a directory"));
                      return;
                    }
                    ASSERT_TRUE(r.has_value()) << r.error();
                    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                    EXPECT_EQ(read_bytes(p), png());
                  }});

  // Regular files in the project are deleted. Removing a hard link drops only its name, and the
  // outside file stays as it was, as the snapshot check shows. A link out is refused because its
  // target lies outside the project; the other kinds are refused and left in place.
  rows.push_back({"delete_project_media", with({Kind::LongName}),
                  [](Env& e, Kind k) { return e.project / image_place_name(k); },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("delete_project_media", {{"filePath", p.string()},
                                                                   {"outputDir", e.project.string()},
                                                                   {"projectName", "p"}});
                    if (k == Kind::HardLink || k == Kind::LongName) {
                      ASSERT_TRUE(r.has_value()) << r.error();
                      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
                    } else if (k == Kind::LinkOut) {
                      EXPECT_EQ(r, rejected("拒绝删除：目标文件不在当前项目保存路径中"));
                    } else {
                      EXPECT_EQ(r, rejected("拒绝删除：目标不是文件"));
                      EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
                    }
                  },
                  0, png()});

  // The copy is named after the SHA-256 of the image's bytes. A folder at that name fails. The
  // hard link is kept, so it still holds the outside content, and its bytes are not compared.
  // Every other kind ends as a regular file holding the image.
  rows.push_back({"prepare_generation_history_references (the copy)", all,
                  [](Env& e, Kind) { return e.project / ".history-assets" / (sha256_hex(png()) + ".png"); },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("prepare_generation_history_references",
                                          {{"referenceImages", json::array({{{"dataUrl", data_url(png())}, {"name", "a.png"}}})},
                                           {"outputDir", e.project.string()},
                                           {"generationId", "g"}});
                    if (k == Kind::Folder) {
                      ASSERT_FALSE(r.has_value());
                      EXPECT_TRUE(r.error().starts_with("保存历史参考图失败 " + p.string() + ": ")) << r.error();
                      return;
                    }
                    ASSERT_TRUE(r.has_value()) << r.error();
                    // A file under the content's name counts as the copy; anything else is replaced by one.
                    if (k != Kind::HardLink) {
                      EXPECT_EQ(read_bytes(p), png());
                    }
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                  }});

  // The planted thing is the output folder itself. A folder, or the free 255-byte name, is
  // answered with the path and is a folder afterwards. A file, a FIFO, a device or a link to a
  // file fails as not a directory.
  rows.push_back({"ensure_project_directory", with({Kind::LongName}),
                  [](Env& e, Kind k) { return e.work / (k == Kind::LongName ? long_name("") : "proj"); },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("ensure_project_directory", {{"projectName", "p"}, {"outputDir", p.string()}});
                    if (k == Kind::Folder || k == Kind::LongName) {
                      EXPECT_EQ(r, test::Result(json(p.string())));
                      EXPECT_TRUE(fs::is_directory(p));
                    } else {
                      EXPECT_EQ(r, rejected("创建项目图片目录失败 " + p.string() + ": Not a directory"));
                    }
                  },
                  0, "", false});
  return rows;
}

// A minimal GLB: "glTF", version 2 and the total length as little-endian 32-bit words, 12 bytes in
// all, padded with 'g' to size. The default of 20 is what the export rows expect as bytesWritten.
std::string glb(std::size_t size = 20) {
  auto le32 = [](std::uint32_t v) {
    // Low byte first: byte i holds bits 8i to 8i + 7.
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return out;
  };
  std::string bytes = "glTF" + le32(2) + le32(static_cast<std::uint32_t>(size));
  bytes.resize(size, 'g');
  return bytes;
}

// The bytes as a JSON array of numbers from 0 to 255; unsigned char keeps high bytes from turning
// negative.
json byte_array(const std::string& bytes) {
  json out = json::array();
  for (const unsigned char c : bytes) out.push_back(c);
  return out;
}

// The planted thing is as it was: still a FIFO, a folder, a device or a link (the outside file's content is
// checked for every case).
void expect_untouched(Kind kind, const fs::path& p) {
  const auto status = fs::symlink_status(p);
  switch (kind) {
    case Kind::Fifo: EXPECT_TRUE(fs::is_fifo(status)) << p; break;
    case Kind::LinkOut: EXPECT_TRUE(fs::is_symlink(status)) << p; break;
    case Kind::Folder: EXPECT_TRUE(fs::is_directory(status)) << p; break;
    case Kind::Device: EXPECT_TRUE(fs::is_character_file(status)) << p; break;
    default: EXPECT_TRUE(fs::exists(status)) << p;
  }
}

std::vector<Row> modeling_rows() {
  std::vector<Row> rows;
  std::vector<Kind> all(std::begin(kFiveKinds), std::end(kFiveKinds));
  // A full recording: start, one chunk of the ten bytes "webm-bytes" (hence bytesWritten 10), then
  // finish, whose answer is returned.
  const auto record = [](Env& e, const std::string& id, const std::string& file_name) {
    const auto started = e.call("start_roam_video_save", {{"sessionId", id}, {"fileName", file_name}, {"mime", "video/webm"},
                                                         {"projectName", "p"}, {"outputDir", e.project.string()}});
    EXPECT_EQ(started, test::Result(json{{"sessionId", id}}));
    EXPECT_EQ(e.call("append_roam_video_chunk", {{"sessionId", id}, {"chunkBase64", base64_encode("webm-bytes")}}),
              test::Result(json{{"bytesWritten", 10}}));
    return e.call("finish_roam_video_save", {{"sessionId", id}, {"metadata", json::object()}});
  };

  // The old fixed part name, which a page's session id let anyone plant: now none of ours.
  rows.push_back({"roam recording (its old part name)", all,
                  [](Env& e, Kind) { return e.project / ".r1.part"; },
                  [record](Env& e, Kind k, const fs::path& p) {
                    // The thing planted at .r1.part is neither used nor removed: the recording
                    // still lands in tour.webm.
                    const auto row = record(e, "r1", "tour");
                    ASSERT_TRUE(row.has_value()) << row.error();
                    EXPECT_EQ((*row)["file_path"], (e.project / "tour.webm").string());
                    EXPECT_EQ(read_bytes(e.project / "tour.webm"), "webm-bytes");
                    expect_untouched(k, p);
                  }});

  rows.push_back({"roam recording (its target)", all,
                  [](Env& e, Kind) { return e.project / "tour.webm"; },
                  [record](Env& e, Kind k, const fs::path& p) {
                    // With tour.webm held by the planted thing, the recording must not touch it.
                    const auto row = record(e, "r1", "tour");
                    ASSERT_TRUE(row.has_value()) << row.error();
                    // Never in the place of another file: a free numbered name instead.
                    EXPECT_EQ((*row)["file_path"], (e.project / "tour-1.webm").string());
                    EXPECT_EQ(read_bytes(e.project / "tour-1.webm"), "webm-bytes");
                    expect_untouched(k, p);
                  }});

  // A 255-byte name is shortened so that its sidecar name still fits. The file keeps its .webm and
  // has at most the limit minus the 13 bytes of ".history.json", which is 242 with a limit of 255.
  rows.push_back({"roam recording (a name of 255 bytes)", {Kind::LongName},
                  [](Env& e, Kind) { return e.project / "unused"; },
                  [record](Env& e, Kind, const fs::path&) {
                    const auto row = record(e, "r1", long_name(""));
                    ASSERT_TRUE(row.has_value()) << row.error();
                    const fs::path file = (*row)["file_path"].get<std::string>();
                    EXPECT_LE(file.filename().string().size(), kMaxFileNameBytes - std::string(".history.json").size());
                    EXPECT_TRUE(file.filename().string().ends_with(".webm"));
                    EXPECT_EQ(read_bytes(file), "webm-bytes");
                  },
                  0, "", false});

  // One export: the dialog answers with chosen, then start, one 20-byte GLB chunk, and finish.
  const auto export_glb = [](Env& e, const std::string& suggested, const fs::path& chosen) {
    e.dialogs.answer_save(chosen);
    const auto started = e.call("start_model_export_save", {{"sessionId", "e1"}, {"format", "glb"},
                                                            {"suggestedName", suggested}, {"outputDir", e.project.string()},
                                                            {"projectName", "p"}});
    EXPECT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(e.call("append_model_export_chunk", {{"sessionId", "e1"}, {"chunkBase64", base64_encode(glb())}}),
              test::Result(json{{"bytesWritten", 20}}));
    return e.call("finish_model_export_save", {{"sessionId", "e1"}});
  };

  rows.push_back({"model export (its old part name)", all,
                  [](Env& e, Kind) { return e.work / "exp" / ".model.glb.e1.part"; },
                  [export_glb](Env& e, Kind k, const fs::path& p) {
                    // The planted thing sits at the export's part name. The export still writes
                    // out.glb and leaves the planted thing alone.
                    const auto done = export_glb(e, "model", e.work / "exp" / "out.glb");
                    ASSERT_TRUE(done.has_value()) << done.error();
                    EXPECT_EQ(read_bytes(e.work / "exp" / "out.glb"), glb());
                    expect_untouched(k, p);
                  }});

  rows.push_back({"model export (its target)", all,
                  [](Env& e, Kind) { return e.work / "exp" / "out.glb"; },
                  [export_glb](Env& e, Kind k, const fs::path& p) {
                    // The planted thing is where the dialog says to save. Unless it is a folder,
                    // it is replaced by a regular file holding the GLB.
                    const auto done = export_glb(e, "model", p);
                    if (k == Kind::Folder) {
                      EXPECT_EQ(done, rejected("完成模型文件保存失败: Is a directory"));
                      // The page cancels after a failed finish; nothing of the export is left either way.
                      EXPECT_EQ(e.call("cancel_model_export_save", {{"sessionId", "e1"}}), test::Result(json(nullptr)));
                      return;
                    }
                    ASSERT_TRUE(done.has_value()) << done.error();
                    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                    EXPECT_EQ(read_bytes(p), glb());
                  }});

  rows.push_back({"model export (a suggestion of 80 characters of 4 bytes)", {Kind::LongName},
                  [](Env& e, Kind) { return e.work / "exp" / "unused"; },
                  [export_glb](Env& e, Kind, const fs::path&) {
                    std::string suggestion;
                    // 80 copies of a 4-byte UTF-8 sequence make 320 bytes, more than a name can
                    // hold. The name offered in the dialog is cut to the limit and keeps its .glb.
                    for (int i = 0; i < 80; ++i) suggestion += "\xF0\x9F\x98\x80";
                    const auto done = export_glb(e, suggestion, e.work / "exp" / "chosen.glb");
                    ASSERT_TRUE(done.has_value()) << done.error();
                    const std::string offered = e.dialogs.saves().back().default_name;
                    EXPECT_LE(offered.size(), kMaxFileNameBytes);
                    EXPECT_TRUE(offered.ends_with(".glb")) << offered;
                    EXPECT_EQ(read_bytes(e.work / "exp" / "chosen.glb"), glb());
                  },
                  0, "", false});

  const auto module_root = [](const Env& e) { return e.project / "AI建模"; };
  // The document is named by a reference relative to the module folder. A link out is refused as
  // outside the project, and a hard link is read as the outside JSON. The planted file is one byte
  // over the limit of 188,743,680 = 180 × 1024 × 1024.
  rows.push_back({"zendur_load_cad_document", {Kind::Fifo, Kind::LinkOut, Kind::HardLink, Kind::Folder, Kind::Device,
                                               Kind::OverLimit, Kind::LongName},
                  [module_root](Env& e, Kind k) {
                    return module_root(e) / "cache" / (k == Kind::LongName ? long_name(".json") : "doc.json");
                  },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("zendur_load_cad_document",
                                          {{"request", {{"projectName", "p"}, {"outputDir", e.project.string()},
                                                        {"documentRef", "cache/" + p.filename().string()}}}});
                    switch (k) {
                      case Kind::LinkOut:
                        EXPECT_EQ(r, rejected("CAD_DOCUMENT_REF_OUTSIDE_PROJECT: 文档不在当前项目内"));
                        break;
                      case Kind::HardLink:
                        EXPECT_EQ(r, test::Result(json::parse(kOutsideContent)));
                        break;
                      case Kind::OverLimit:
                        EXPECT_EQ(r, rejected("CAD_DOCUMENT_TOO_LARGE: 标准化文档超过180MB"));
                        break;
                      case Kind::LongName:
                        EXPECT_EQ(r, test::Result(json::parse(kRegularContent)));
                        break;
                      default:
                        // The text names the canonical path of the planted thing.
                        EXPECT_EQ(r, rejected("读取CAD标准化文档失败 " + fs::canonical(p).string() + ": Not a regular file"));
                    }
                  },
                  188'743'680});

  rows.push_back({"zendur_write_glb", all,
                  [](Env& e, Kind) {
                    e.dialogs.answer_save(e.work / "glb" / "x.glb");
                    return e.work / "glb" / "x.glb";
                  },
                  [](Env& e, Kind k, const fs::path& p) {
                    // The path is first picked through the dialog, and the write goes to the path
                    // that comes back.
                    const auto picked = e.call("zendur_pick_glb_export_path", {{"outputDir", e.project.string()}, {"projectName", "p"}});
                    ASSERT_TRUE(picked.has_value()) << picked.error();
                    const auto r = e.call("zendur_write_glb", {{"request", {{"projectName", "p"},
                                                                            {"outputDir", e.project.string()},
                                                                            {"targetPath", (*picked)["path"]},
                                                                            {"bytes", byte_array(glb())}}}});
                    if (k == Kind::Folder) {
                      EXPECT_EQ(r, rejected("保存GLB失败: Is a directory"));
                      return;
                    }
                    ASSERT_TRUE(r.has_value()) << r.error();
                    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                    EXPECT_EQ(read_bytes(p), glb());
                  }});

  const json project = {{"version", "zendur-project-v3"}, {"walls", json::array({1})}};
  // At the project file's place, a folder fails; any other kind is replaced by a regular file
  // holding the project JSON.
  rows.push_back({"zendur_save_project", all,
                  [module_root](Env& e, Kind) { return module_root(e) / "project.json"; },
                  [project](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("zendur_save_project",
                                          {{"request", {{"projectName", "p"}, {"outputDir", e.project.string()}, {"project", project}}}});
                    if (k == Kind::Folder) {
                      EXPECT_EQ(r, rejected("保存AI建模项目失败 " + p.string() + ": Is a directory"));
                      return;
                    }
                    ASSERT_TRUE(r.has_value()) << r.error();
                    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                    EXPECT_EQ(test::read_json(p), project);
                  }});

  // The limit 83,886,080 is 80 × 1024 × 1024. For every other kind the path is answered, but a
  // project is read only from a regular file that is not a link, so every kind except the hard
  // link gives a null project.
  rows.push_back({"zendur_load_project", {Kind::Fifo, Kind::LinkOut, Kind::HardLink, Kind::Folder, Kind::Device, Kind::OverLimit},
                  [module_root](Env& e, Kind) { return module_root(e) / "project.json"; },
                  [](Env& e, Kind k, const fs::path& p) {
                    const auto r = e.call("zendur_load_project", {{"request", {{"projectName", "p"}, {"outputDir", e.project.string()}}}});
                    if (k == Kind::OverLimit) {
                      EXPECT_EQ(r, rejected("AI建模项目文件超过80MB，拒绝载入"));
                      return;
                    }
                    ASSERT_TRUE(r.has_value()) << r.error();
                    EXPECT_EQ((*r)["path"], p.string());
                    // Only the project file itself is a project: never a link out, a FIFO or a device.
                    EXPECT_EQ(json((*r)["project"]), k == Kind::HardLink ? json::parse(kOutsideContent) : json(nullptr));
                  },
                  83'886'080});
  return rows;
}

std::vector<Row> video_rows() {
  std::vector<Row> rows;
  std::vector<Kind> all(std::begin(kFiveKinds), std::end(kFiveKinds));
  // Every credentials row plants at the same file under the roaming folder.
  const auto credentials_file = [](Env& e, Kind) { return e.folders.roaming_path / "video-master-credentials.bin"; };

  // A link out fails with the system's text for too many levels of symbolic links. A hard link is
  // read, but its outside content cannot be decrypted. 1 << 20 = 1,048,576 is the limit, so the
  // planted file is too large.
  rows.push_back({"load_video_master_credentials", {Kind::Fifo, Kind::LinkOut, Kind::HardLink, Kind::Folder, Kind::Device, Kind::OverLimit},
                  credentials_file,
                  [](Env& e, Kind k, const fs::path&) {
                    const auto r = e.call("load_video_master_credentials");
                    switch (k) {
                      case Kind::LinkOut: EXPECT_EQ(r, rejected("读取 yundance 配置失败: Too many levels of symbolic links")); break;
                      case Kind::HardLink: EXPECT_EQ(r, rejected("Windows DPAPI 解密 yundance 配置失败")); break;
                      case Kind::OverLimit: EXPECT_EQ(r, rejected("读取 yundance 配置失败: File too large")); break;
                      default: EXPECT_EQ(r, rejected("读取 yundance 配置失败: Not a regular file"));
                    }
                  },
                  1 << 20});

  rows.push_back({"save_video_master_credentials", all, credentials_file,
                  [](Env& e, Kind k, const fs::path& p) {
                    // Saving replaces any kind except a folder with a regular file, and the stored
                    // credentials then load back as saved.
                    const auto r = e.call("save_video_master_credentials",
                                          {{"credentials", {{"apiKey", "k"}, {"accessKeyId", ""}, {"secretAccessKey", ""},
                                                            {"projectName", "default"}}}});
                    if (k == Kind::Folder) {
                      EXPECT_EQ(r, rejected("保存 yundance 配置失败: Is a directory"));
                      return;
                    }
                    EXPECT_EQ(r, test::Result(json{{"saved", true}}));
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                    EXPECT_EQ(e.call("load_video_master_credentials"),
                              test::Result(json{{"accessKeyId", ""}, {"apiKey", "k"}, {"projectName", "default"},
                                                {"secretAccessKey", ""}}));
                  }});

  // The local task store of a signed-in account: a record's place.
  rows.push_back({"video_local_tasks (a record)", all,
                  [](Env& e, Kind) {
                    (void)test::sign_in_by_hand(e.app.store);
                    // The list answer names the account's scope, which fixes the record's folder.
                    // "none" keeps the path buildable when listing fails, and the label carries
                    // the scope into traces.
                    const auto listed = e.call("video_local_tasks", {{"request", {{"action", "list"}}}});
                    EXPECT_TRUE(listed.has_value()) << listed.error();
                    const std::string scope = listed ? (*listed)["scopeId"].get<std::string>() : "none";
                    e.label += " scope " + scope;
                    return e.folders.local_path / "video-tasks" / scope / "records" / "t1.json";
                  },
                  [](Env& e, Kind k, const fs::path& p) {
                    // The scope is read back from the planted path, two levels above t1.json.
                    const std::string scope = p.parent_path().parent_path().filename().string();
                    const auto r = e.call("video_local_tasks",
                                          {{"request", {{"action", "save"}, {"scopeId", scope},
                                                        {"tasks", json::array({{{"id", "t1"}, {"model", "m"}, {"taskId", ""}}})}}}});
                    // A link out or a hard link at the record is replaced by a regular file
                    // holding the saved task, and the outside file stays as it was.
                    if (k == Kind::LinkOut || k == Kind::HardLink) {
                      EXPECT_EQ(r, test::Result(json{{"saved", true}}));
                      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
                      EXPECT_EQ(test::read_json(p)["model"], "m");
                    } else {
                      // A record that is no file is never overwritten by a save: its failure is the answer.
                      EXPECT_EQ(r, rejected("Not a regular file"));
                    }
                    // Listing must still succeed after either outcome.
                    const auto listed = e.call("video_local_tasks", {{"request", {{"action", "list"}}}});
                    EXPECT_TRUE(listed.has_value()) << listed.error();
                  }});
  return rows;
}

// One watchdog serves every case; it is re-armed per case and per call.
void run_rows(const std::vector<Row>& rows) {
  Watchdog watchdog;
  // Failing writes are retried after pauses. One millisecond each keeps the many failing cases
  // fast, and the empty list at the end restores the default.
  set_write_retry_pauses({std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  int skipped = 0;
  for (const Row& row : rows) {
    for (const Kind kind : row.kinds) {
      const std::string label = row.name + " / " + kind_name(kind);
      SCOPED_TRACE(label);
      // A fresh world for each case, so no planted thing or written file reaches the next one.
      Env env;
      env.watchdog = &watchdog;
      env.label = label;
      // Armed before place(), which may already send commands.
      watchdog.arm(label);
      const fs::path place = row.place(env, kind);
      if (!plant(env, kind, place, row.limit, row.content, row.long_file)) {
        ++skipped;  // no device nodes without the right to make them
        continue;
      }
      // Taken after planting and before the command, so only the command's effect is compared.
      const auto outside_before = snapshot(env.outside);
      row.run(env, kind, place);
      EXPECT_EQ(snapshot(env.outside), outside_before) << "the outside file changed";
      EXPECT_EQ(leftovers(env.dir.path()), std::vector<std::string>{}) << "a temporary was left behind";
    }
  }
  set_write_retry_pauses({});
  if (skipped > 0) std::printf("hostile files: %d device cases skipped (no right to make a device node)\n", skipped);
}

TEST(HostileFiles, HistoryCommands) { run_rows(history_rows()); }
TEST(HostileFiles, ModelingCommands) { run_rows(modeling_rows()); }
TEST(HostileFiles, VideoCommands) { run_rows(video_rows()); }

}  // namespace
}  // namespace calvisk
