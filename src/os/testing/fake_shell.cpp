#include "os/testing/fake_shell.h"

namespace kavo::os {

void FakeShellRunner::queue(Answer answer) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(answer));
}

void FakeShellRunner::setDefault(std::function<Answer(const Call&)> answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
}

FakeShellRunner::Answer FakeShellRunner::exited(int code, std::string output) {
  if (code == 0) return output;
  return exitStatusError(code, std::move(output));
}

FakeShellRunner::Answer FakeShellRunner::notStarted(const std::string& program) {
  return errorf("no se pudo iniciar \"{}\": no se encuentra en la ruta de ejecutables", program);
}

std::vector<FakeShellRunner::Call> FakeShellRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

FakeShellRunner::Answer FakeShellRunner::run(const std::string& program,
                                             const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back({program, args});
  if (!queued_.empty()) {
    Answer answer = std::move(queued_.front());
    queued_.pop_front();
    return answer;
  }
  return default_ ? default_(calls_.back()) : Answer(std::string());
}

}  // namespace kavo::os
