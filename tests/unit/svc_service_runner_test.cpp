#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"
#include "platform/svc/service_runner.h"

namespace brindle::platform::svc {
namespace {

class RecordingReporter final : public StatusReporter {
 public:
  void StartPending() override { reports.push_back("start-pending"); }
  void Running() override { reports.push_back("running"); }
  void StopPending() override { reports.push_back("stop-pending"); }
  void Stopped(std::uint32_t code) override { reports.push_back("stopped " + std::to_string(code)); }
  void ReportAgain() override { reports.push_back("again"); }

  std::vector<std::string> reports;
};

// Records its calls as reports, so their order against the status reports shows.
class FakeProgram final : public Program {
 public:
  explicit FakeProgram(RecordingReporter& reporter) : reporter_(reporter) {}
  std::expected<void, Error> Start() override {
    reporter_.reports.push_back("Start");
    if (start_fails) return std::unexpected(Error{"no start"});
    return {};
  }
  std::expected<void, Error> Stop() override {
    reporter_.reports.push_back("Stop");
    if (stop_fails) return std::unexpected(Error{"no stop"});
    return {};
  }
  void Finish() override { reporter_.reports.push_back("Finish"); }
  bool start_fails = false;
  bool stop_fails = false;

 private:
  RecordingReporter& reporter_;
};

TEST(SvcRunUnderServiceManager, ReportsEachStateAroundStartAndStop) {
  for (const Control ending : {Control::kStop, Control::kShutdown}) {
    RecordingReporter reporter;
    FakeProgram program(reporter);
    ControlQueue controls;
    for (const Control control : {Control::kInterrogate, Control::kInterrogate, ending, Control::kInterrogate}) {
      controls.Push(control);
    }
    RunUnderServiceManager(program, controls, reporter);
    EXPECT_EQ(reporter.reports, (std::vector<std::string>{"start-pending", "Start", "running", "again", "again",
                                                          "stop-pending", "Stop", "Finish", "stopped 0"}));
    EXPECT_EQ(controls.Next(), Control::kInterrogate);  // controls after the stop are left alone
  }
}

TEST(SvcRunUnderServiceManager, AFailedStartOrStopGivesItsExitCode) {
  RecordingReporter start_reporter;
  FakeProgram no_start(start_reporter);
  no_start.start_fails = true;
  ControlQueue no_controls;
  RunUnderServiceManager(no_start, no_controls, start_reporter);
  EXPECT_EQ(start_reporter.reports, (std::vector<std::string>{"start-pending", "Start", "stopped 1"}));

  RecordingReporter stop_reporter;
  FakeProgram no_stop(stop_reporter);
  no_stop.stop_fails = true;
  ControlQueue stop;
  stop.Push(Control::kStop);
  RunUnderServiceManager(no_stop, stop, stop_reporter);
  EXPECT_EQ(stop_reporter.reports,
            (std::vector<std::string>{"start-pending", "Start", "running", "stop-pending", "Stop", "Finish", "stopped 2"}));
}

TEST(SvcControlQueue, HandsControlsToAnotherThreadInOrder) {
  ControlQueue controls;
  std::vector<Control> received;
  std::thread service([&] {
    for (Control control = controls.Next();; control = controls.Next()) {
      received.push_back(control);
      if (control == Control::kStop) break;
    }
  });
  for (const Control control : {Control::kInterrogate, Control::kShutdown, Control::kStop}) controls.Push(control);
  service.join();
  EXPECT_EQ(received, (std::vector<Control>{Control::kInterrogate, Control::kShutdown, Control::kStop}));
}

TEST(SvcEndAfterServiceMainFailure, LogsCriticallyWritesTheLogOutThenEndsWithStatusOne) {
  log::Logger logger;
  std::vector<std::string> written;  // only touched by the writer thread until the flush
  logger.AddSink([&](const log::Record& record) {
    written.push_back(std::string(log::kLevelStyles[static_cast<int>(record.level)].tag) + " " + record.text);
  });
  logger.EnableQueue();
  std::optional<std::uint32_t> exit_status;
  std::vector<std::string> written_at_end;
  EndAfterServiceMainFailure(Error{"RegisterServiceCtrlHandlerEx 失败：拒绝访问"}, logger, [&](std::uint32_t status) {
    exit_status = status;
    written_at_end = written;
  });
  EXPECT_EQ(exit_status, 1u);
  EXPECT_EQ(written_at_end, std::vector<std::string>{"[C] 服务无法运行：RegisterServiceCtrlHandlerEx 失败：拒绝访问"});
}

}  // namespace
}  // namespace brindle::platform::svc
