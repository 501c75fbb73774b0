#include "fixture_engine.h"

#include "base/json.h"
#include "os/files.h"

namespace kavo::fixture {

FileStatusEngine::FileStatusEngine(std::string statusFile, std::string hash)
    : fake(client::Status{.State = "desconectado"}, std::move(hash)), path_(std::move(statusFile)) {}

Result<void> FileStatusEngine::load() {
  if (path_.empty()) return ok();
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(path_, ec);
  {
    std::lock_guard lock(mu_);
    if (!ec && stamp == seen_) return ok();
    seen_ = stamp;
  }
  auto text = os::readFile(path_);
  if (!text) return errorf("{}: {}", path_, text.error());
  auto status = json::decode<client::Status>(*text);
  if (!status) return errorf("{}: {}", path_, status.error());
  fake.setStatus(std::move(*status));
  return ok();
}

client::Status FileStatusEngine::Status() {
  // A file caught half-written is read again at the next request.
  if (!load()) {
    std::lock_guard lock(mu_);
    seen_ = {};
  }
  return fake.Status();
}

Result<void> FileStatusEngine::Join(const std::string& server, const std::string& network,
                                    const std::string& password, const std::string& name, bool create) {
  (void)load();
  return fake.Join(server, network, password, name, create);
}

}  // namespace kavo::fixture
