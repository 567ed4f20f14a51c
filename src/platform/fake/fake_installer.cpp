/*
 * Opens packages through the POSIX installer and wraps each one so a read hook runs before every
 * read. start() runs its own hook, accepts only packages opened here, and uses up a one-shot
 * failure if one is set. Otherwise it records the package's path with its whole content, read
 * without the hook. Both hooks are copied under the mutex and run outside it.
 */
#include "platform/fake/fake_installer.hpp"

#include "platform/linux/posix_installer.hpp"

namespace calvisk {

namespace {

class HookedPackage final : public InstallerPackage {
 public:
  HookedPackage(std::unique_ptr<InstallerPackage> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  const std::filesystem::path& path() const override { return inner_->path(); }
  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) override {
    if (hook_) hook_();
    return inner_->read_at(offset, buffer);
  }
  // Reads without the hook, for the record of a start.
  std::optional<std::string> content() {
    std::string all;
    char buffer[65536];
    for (;;) {
      // Reading at all.size() makes each chunk follow the last. A zero count ends the content, and
      // a failed read gives nullopt.
      auto n = inner_->read_at(all.size(), buffer);
      if (!n) return std::nullopt;
      if (*n == 0) return all;
      all.append(buffer, *n);
    }
  }

 private:
  std::unique_ptr<InstallerPackage> inner_;
  std::function<void()> hook_;
};

}  // namespace

std::expected<std::unique_ptr<InstallerPackage>, std::string> FakeInstaller::open(const std::filesystem::path& path) {
  auto opened = PosixInstaller().open(path);
  // A failed open is neither counted nor hooked.
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++opens_;
    hook = read_hook_;
  }
  // The hook is captured now, so a later on_read does not reach packages already open.
  return std::make_unique<HookedPackage>(std::move(*opened), std::move(hook));
}

std::expected<void, std::string> FakeInstaller::start(InstallerPackage& package) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = start_hook_;
  }
  if (hook) hook();
  // Any other package is refused, but only after the start hook has run.
  auto* hooked = dynamic_cast<HookedPackage*>(&package);
  if (!hooked) return std::unexpected(std::string("not a package opened by this installer"));
  std::lock_guard lock(mutex_);
  if (start_failure_) {
    std::string error = std::move(*start_failure_);
    // The failure is cleared once used, so the next start proceeds.
    start_failure_.reset();
    return std::unexpected(std::move(error));
  }
  // The content is read while the mutex is held, so the hooks cannot be changed during the read.
  auto content = hooked->content();
  if (!content) return std::unexpected(std::string("cannot read the package"));
  started_.push_back({package.path(), std::move(*content)});
  return {};
}

void FakeInstaller::fail_next_start(std::string error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(error);
}

void FakeInstaller::on_read(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  read_hook_ = std::move(hook);
}

void FakeInstaller::on_start(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  start_hook_ = std::move(hook);
}

std::vector<StartedInstaller> FakeInstaller::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int FakeInstaller::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace calvisk
