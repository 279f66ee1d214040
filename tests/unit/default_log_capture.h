#pragma once

#include <mutex>
#include <vector>

#include "platform/log/logger.h"

namespace brindle::test {

// Records what the process-wide logger writes while an instance lives. The logger outlives every
// test and keeps its sinks, so one sink is added once and records only while armed.
class DefaultLogCapture {
 public:
  DefaultLogCapture() {
    static std::once_flag sink_added;
    std::call_once(sink_added, [] {
      platform::log::Default().AddSink([](const platform::log::Record& record) {
        std::lock_guard lock(Mutex());
        if (Armed() != nullptr) Armed()->push_back(record);
      });
    });
    std::lock_guard lock(Mutex());
    Armed() = &records_;
  }
  DefaultLogCapture(const DefaultLogCapture&) = delete;
  DefaultLogCapture& operator=(const DefaultLogCapture&) = delete;
  ~DefaultLogCapture() {
    std::lock_guard lock(Mutex());
    Armed() = nullptr;
  }

  std::vector<platform::log::Record> Records() {
    platform::log::Default().Flush();
    std::lock_guard lock(Mutex());
    return records_;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<platform::log::Record>*& Armed() {
    static std::vector<platform::log::Record>* armed = nullptr;
    return armed;
  }

  std::vector<platform::log::Record> records_;
};

}  // namespace brindle::test
