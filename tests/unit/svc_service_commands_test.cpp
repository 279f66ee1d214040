#include <gtest/gtest.h>

#include <map>

#include "platform/svc/service_commands.h"

namespace brindle::platform::svc {
namespace {

// A service manager in memory that can be told to fail one step.
class FakeManager final : public ServiceManager {
 public:
  std::map<std::string, std::string> failures;  // step name to its error text
  std::map<std::string, ServiceConfig, std::less<>> services;
  std::map<std::string, bool, std::less<>> event_sources;  // name to "made by the fake"
  std::vector<std::string> steps;

  std::expected<bool, Error> Exists(std::string_view name) override {
    if (auto failed = Step("Exists")) return std::unexpected(*failed);
    return services.contains(name);
  }
  std::expected<void, Error> Create(const ServiceConfig& config) override {
    if (auto failed = Step("Create")) return std::unexpected(*failed);
    services[config.name] = config;
    return {};
  }
  std::expected<void, Error> SetDescription(std::string_view name, std::string_view description) override {
    if (auto failed = Step("SetDescription")) return std::unexpected(*failed);
    services.find(name)->second.description = description;
    return {};
  }
  std::expected<void, Error> Delete(std::string_view name) override {
    if (auto failed = Step("Delete")) return std::unexpected(*failed);
    services.erase(services.find(name));
    return {};
  }
  std::expected<void, Error> SetupEventLogSource(std::string_view name) override {
    if (auto failed = Step("SetupEventLogSource")) return std::unexpected(*failed);
    event_sources.emplace(name, true);
    return {};
  }
  std::expected<void, Error> RemoveEventLogSource(std::string_view name) override {
    if (auto failed = Step("RemoveEventLogSource")) return std::unexpected(*failed);
    event_sources.erase(event_sources.find(name));
    return {};
  }

 private:
  std::optional<Error> Step(const std::string& step) {
    steps.push_back(step);
    const auto failure = failures.find(step);
    if (failure == failures.end()) return std::nullopt;
    return Error{failure->second};
  }
};

const ServiceConfig kConfig{.name = "Brindle",
                            .display_name = "Oakmere Brindle.",
                            .description = "青岚竹影访问控制小工具",
                            .command_line = R"("C:\Program Files\Brindle\brindle.exe" service)"};

TEST(SvcInstall, CreatesTheServiceWithItsDescriptionThenTheEventLogSource) {
  FakeManager manager;
  manager.services["Other"] = {.name = "Other"};
  ASSERT_TRUE(Install(manager, kConfig).has_value());
  EXPECT_EQ(manager.steps, (std::vector<std::string>{"Exists", "Create", "SetDescription", "SetupEventLogSource"}));
  const ServiceConfig& installed = manager.services.at("Brindle");
  EXPECT_EQ(installed.display_name, kConfig.display_name);
  EXPECT_EQ(installed.description, kConfig.description);
  EXPECT_EQ(installed.command_line, kConfig.command_line);
  EXPECT_TRUE(manager.event_sources.contains("Brindle"));
}

TEST(SvcInstall, AnInstalledServiceIsLeftAsItWas) {
  FakeManager manager;
  manager.services["Brindle"] = {.name = "Brindle", .command_line = "old"};
  const auto installed = Install(manager, kConfig);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message, "service Brindle already exists");
  EXPECT_EQ(manager.steps, std::vector<std::string>{"Exists"});
  EXPECT_EQ(manager.services.at("Brindle").command_line, "old");
}

TEST(SvcInstall, AFailureLeavesNeitherServiceNorEventLogSource) {
  struct Case {
    std::map<std::string, std::string> failures;
    std::string error;
    std::vector<std::string> steps;
    bool service_left;
  };
  const std::vector<Case> cases = {
      {{{"Exists", "OpenSCManager 失败：拒绝访问"}}, "OpenSCManager 失败：拒绝访问", {"Exists"}, false},
      {{{"Create", "CreateService 失败：拒绝访问"}}, "CreateService 失败：拒绝访问", {"Exists", "Create"}, false},
      {{{"SetDescription", "ChangeServiceConfig2 失败：忙"}},
       "ChangeServiceConfig2 失败：忙",
       {"Exists", "Create", "SetDescription", "Delete"},
       false},
      {{{"SetupEventLogSource", "无法创建注册表项：拒绝访问"}},
       "SetupEventLogSource() failed: 无法创建注册表项：拒绝访问",
       {"Exists", "Create", "SetDescription", "SetupEventLogSource", "Delete"},
       false},
      {{{"SetupEventLogSource", "无法写入注册表值：拒绝访问"}, {"Delete", "DeleteService 失败：服务已标记为删除"}},
       "SetupEventLogSource() failed: 无法写入注册表值：拒绝访问（且无法再删除刚创建的服务：DeleteService "
       "失败：服务已标记为删除）",
       {"Exists", "Create", "SetDescription", "SetupEventLogSource", "Delete"},
       true},
  };
  for (const auto& [failures, error, steps, service_left] : cases) {
    FakeManager manager;
    manager.failures = failures;
    const auto installed = Install(manager, kConfig);
    ASSERT_FALSE(installed.has_value()) << error;
    EXPECT_EQ(installed.error().message, error);
    EXPECT_EQ(manager.steps, steps) << error;
    EXPECT_EQ(manager.services.contains("Brindle"), service_left) << error;
    EXPECT_TRUE(manager.event_sources.empty()) << error;
  }
}

TEST(SvcUninstall, DeletesTheServiceThenItsEventLogSource) {
  FakeManager manager;
  manager.services["Brindle"] = kConfig;
  manager.event_sources["Brindle"] = true;
  ASSERT_TRUE(Uninstall(manager, "Brindle").has_value());
  EXPECT_EQ(manager.steps, (std::vector<std::string>{"Exists", "Delete", "RemoveEventLogSource"}));
  EXPECT_TRUE(manager.services.empty());
  EXPECT_TRUE(manager.event_sources.empty());
}

TEST(SvcUninstall, ReportsEachFailureWithItsText) {
  struct Case {
    bool installed;
    std::map<std::string, std::string> failures;
    std::string error;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {false, {}, "service Brindle is not installed", {"Exists"}},
      {true, {{"Delete", "DeleteService 失败：拒绝访问"}}, "DeleteService 失败：拒绝访问", {"Exists", "Delete"}},
      {true,
       {{"RemoveEventLogSource", "无法删除注册表项：系统找不到指定的文件"}},
       "RemoveEventLogSource() failed: 无法删除注册表项：系统找不到指定的文件",
       {"Exists", "Delete", "RemoveEventLogSource"}},
  };
  for (const auto& [installed, failures, error, steps] : cases) {
    FakeManager manager;
    if (installed) manager.services["Brindle"] = kConfig;
    manager.event_sources["Brindle"] = true;
    manager.failures = failures;
    const auto removed = Uninstall(manager, "Brindle");
    ASSERT_FALSE(removed.has_value()) << error;
    EXPECT_EQ(removed.error().message, error);
    EXPECT_EQ(manager.steps, steps) << error;
  }
}

}  // namespace
}  // namespace brindle::platform::svc
