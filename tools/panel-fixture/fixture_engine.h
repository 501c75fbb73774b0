#pragma once
// The fixture's engine: the scripted FakePanelEngine whose Status comes from a JSON file, read
// again whenever the file changes, so that a test can rewrite it while the page is open.

#include <filesystem>
#include <mutex>
#include <string>

#include "client/testing/fake_panel_engine.h"

namespace kavo::fixture {

class FileStatusEngine final : public client::PanelEngine {
 public:
  // `statusFile` may be empty: the status then starts empty ("desconectado") and only joins and
  // leaves change it.
  FileStatusEngine(std::string statusFile, std::string hash);

  // Fails when the file cannot be read or is not a status record.
  Result<void> load();

  client::Status Status() override;
  Result<void> Join(const std::string& server, const std::string& network, const std::string& password,
                    const std::string& name, bool create) override;
  Result<void> Leave() override { return fake.Leave(); }
  std::string PanelHash() override { return fake.PanelHash(); }
  Result<void> SetPanelHash(const std::string& hash) override { return fake.SetPanelHash(hash); }

  client::testing::FakePanelEngine fake;

 private:
  const std::string path_;
  std::mutex mu_;  // guards seen_
  std::filesystem::file_time_type seen_{};
};

}  // namespace kavo::fixture
