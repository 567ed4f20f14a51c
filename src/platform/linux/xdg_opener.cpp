#include "platform/linux/xdg_opener.hpp"

namespace calvisk {

namespace {

// The first line of what the program said, for the error text.
std::string first_line(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  const auto end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

XdgOpener::XdgOpener(std::string program, std::chrono::milliseconds settle)
    : program_(std::move(program)), settle_(settle) {}

std::expected<std::unique_ptr<Process>, std::string> XdgOpener::launch(const std::string& target) {
  // A target that starts with '-' would be read as an option.
  if (target.empty() || target.front() == '-') return std::unexpected(std::string(kOpenerBadTarget) + target);
  ProcessSpec spec;
  spec.program = program_;
  spec.args = {target};
  spec.output_cap = 4096;
  return launcher_.start(spec);
}

std::expected<void, std::string> XdgOpener::start(const std::string& target) {
  auto child = launch(target);
  if (!child) return std::unexpected(child.error());
  (*child)->detach();
  return {};
}

std::expected<void, std::string> XdgOpener::open(const std::string& target) {
  auto child = launch(target);
  if (!child) return std::unexpected(child.error());
  const ProcessWait waited = (*child)->wait(settle_);
  // Never stop it, even after it exits: the viewer it started lives in its process group.
  (*child)->detach();
  if (waited != ProcessWait::Exited) return {};
  const ProcessExit exit = *(*child)->result();
  if (exit.success()) return {};
  std::string text = program_ + std::string(kOpenerFailed) + target + " (";
  text += exit.signal != 0 ? "signal " + std::to_string(exit.signal) : "status " + std::to_string(exit.code);
  text += ")";
  if (const std::string said = first_line(exit.err); !said.empty()) text += ": " + said;
  return std::unexpected(text);
}

}  // namespace calvisk
