// Shared pieces of the script tests: a log that keeps what it was given and where.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/tasks/sscript.h"

namespace vtx::testing {

class FakeScriptLog : public ScriptLog {
 public:
  struct Entry {
    int32_t level;
    int32_t kind;
    std::string text;
    std::thread::id thread;
    bool operator==(const Entry& other) const {
      return level == other.level && kind == other.kind && text == other.text;
    }
  };

  void Write(int32_t level, int32_t kind, std::string_view text) override {
    entries.push_back({level, kind, std::string(text), std::this_thread::get_id()});
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : entries) texts.push_back(e.text);
    return texts;
  }

  std::vector<Entry> entries;
};

}  // namespace vtx::testing
