#pragma once
// Records every message box the manager would show (kind, text id, text) instead of showing it, and
// answers `answer` (1: OK or Yes); installed for its lifetime.
#include <string>
#include <vector>

#include "manager/model/message_box.h"

namespace r7k::test {

class RecordingSink : public manager::MessageSink {
 public:
  RecordingSink() { previous_ = manager::SetMessageSink(this); }
  ~RecordingSink() override { manager::SetMessageSink(previous_); }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  int Show(const manager::MessageRequest& r) override {
    shown.push_back(r);
    ids.push_back(r.id);
    texts.push_back(r.text);
    return answer;
  }

  std::vector<manager::MessageRequest> shown;
  std::vector<int> ids;
  std::vector<std::string> texts;
  int answer = 1;

 private:
  manager::MessageSink* previous_ = nullptr;
};

}  // namespace r7k::test
