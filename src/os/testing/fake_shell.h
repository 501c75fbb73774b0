#pragma once
// A ShellRunner for tests: records every program and argument list it is asked to run and answers
// from a script instead of starting anything.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/shell.h"

namespace kavo::os {

class FakeShellRunner final : public ShellRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };
  using Answer = Result<std::string>;

  // Answers of the next calls, in order; once they are used up, every call gets the default.
  void queue(Answer answer);
  // The answer when nothing is queued: by default success with no output. A function sees the call.
  void setDefault(std::function<Answer(const Call&)> answer);

  // What a program that ran and exited with `code` after printing `output` returns.
  static Answer exited(int code, std::string output = {});
  // What a program that could not be started returns.
  static Answer notStarted(const std::string& program);

  std::vector<Call> calls() const;

  Answer run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<Call> calls_;
  std::deque<Answer> queued_;
  std::function<Answer(const Call&)> default_;
};

}  // namespace kavo::os
