/*
 * Helpers and a shared fixture for modeling tests that run on real files. The free functions
 * write, read, size and list files, and run each choosing command's ask step, the scripted
 * dialog's answer and the finishing step in that order. ModelingFixture owns a temporary home, the
 * folders rooted in it, scripted dialogs, the process launcher and a ModelingState that points at
 * that launcher. The members are declared so that the home exists before anything that uses its
 * root, and the state is destroyed before the launcher it points to.
 */
#pragma once
// A modeling setup on real files: a temporary HOME, folders inside it, scripted dialogs, the real
// process launcher and a state whose normalizer is the fake one built with the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "modeling/cad_files.hpp"
#include "modeling/glb_export.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/posix_process.hpp"
#include "support/eventually.hpp"

namespace calvisk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Missing parent folders are created first, and any existing file is truncated, so the file ends
// up holding exactly `bytes`.
inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string instead of failing.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sparse file of `size` bytes (reads as zeros, costs no disk).
inline void write_sparse(const fs::path& path, std::uintmax_t size) {
  // An empty file is created first because resize_file only extends a file that already exists.
  write_bytes(path, "");
  fs::resize_file(path, size);
}

inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error_code overload, a missing folder gives an empty list instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  // Sorting lets tests compare against a fixed vector whatever order the directory returns.
  std::sort(names.begin(), names.end());
  return names;
}

// The choosing commands' two steps with the scripted dialog between them, as the dispatcher runs them.
inline std::expected<nlohmann::ordered_json, std::string> pick_cad_file(FakeDialogs& dialogs, ApprovedPaths& approved) {
  // choose_now answers the request at once with whatever the test scripted, standing in for the
  // user's choice.
  return calvisk::pick_cad_file(approved, dialogs.choose_now(cad_open_request()));
}

inline std::expected<nlohmann::ordered_json, std::string> pick_glb_export_path(
    FakeDialogs& dialogs, const Folders& folders, ApprovedPaths& approved, const std::optional<std::string>& output_dir,
    std::string_view project_name) {
  auto request = ask_glb_export_path(folders, output_dir, project_name);
  // An error from the ask step is returned before the dialog is consulted, so no scripted answer
  // is used up.
  if (!request) return std::unexpected(std::move(request.error()));
  return calvisk::pick_glb_export_path(approved, dialogs.choose_now(*request));
}

inline std::expected<nlohmann::ordered_json, std::string> start_model_export(ModelExportTable& table,
                                                                             FakeDialogs& dialogs,
                                                                             const Folders& folders,
                                                                             const StartModelExportArgs& args) {
  auto question = ask_model_export(folders, args);
  if (!question) return std::unexpected(std::move(question.error()));
  // The whole question goes to the finishing step, and only its request goes to the dialog.
  return calvisk::start_model_export(table, *question, dialogs.choose_now(question->request));
}

struct ModelingFixture {
  explicit ModelingFixture(ModelingLimits limits = {}) : folders(home.root()) {
    ModelingConfig config;
    config.sidecar.env_value = FAKE_CAD_NORMALIZER;
    // The state keeps this pointer, and members are destroyed in reverse order, so state (declared
    // later) is gone before launcher.
    config.launcher = &launcher;
    config.limits = limits;
    state = std::make_unique<ModelingState>(std::move(config));
    // project's initializer has already run because it comes after home in declaration order; only
    // the folder itself is made here.
    fs::create_directories(project);
  }

  TempHome home;
  FakeFolders folders;
  FakeDialogs dialogs;
  PosixProcessLauncher launcher;
  std::unique_ptr<ModelingState> state;
  fs::path project = home.root() / "project";  // a request's outputDir
  fs::path modeling_root() const { return project / "AI建模"; }
};

}  // namespace calvisk::test
