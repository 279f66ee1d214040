#include "agent/key_refresher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "default_log_capture.h"
#include "fake_transport.h"
#include "platform/sys/files/file.h"
#include "temp_dir.h"

namespace brindle::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Builds a wall time with a separate sub-second part, which the renewal time is expected to drop.
TimePoint At(int64_t seconds_since_epoch, std::chrono::milliseconds fraction = 0ms) {
  return TimePoint(seconds(seconds_since_epoch)) + fraction;
}

TEST(RenewalTime, WholeSecondsPlusLifetimeLessFifteen) {
  // The 700 ms are dropped before the lifetime is added, giving 4585 s exactly.
  EXPECT_EQ(RenewalTime(At(1000, 700ms), 3600), At(1000 + 3600 - 15));
  EXPECT_EQ(RenewalTime(At(1000, 999ms), 10), At(995));  // already due at the next pass
  // A lifetime of zero or less gives a time before receipt, so the key is due at once.
  EXPECT_EQ(RenewalTime(At(1000), 0), At(985));
  EXPECT_EQ(RenewalTime(At(1000), -100), At(885));
}

TEST(ElapsedRenewal, LifetimeLessFifteenSecondsAfterReceiptSaturatingAtTheEnds) {
  using std::chrono::nanoseconds;
  // Unlike the wall time, the elapsed time keeps its fraction: 1000.7 s + 3585 s = 4585.7 s.
  EXPECT_EQ(ElapsedRenewal(1000s + 700ms, 3600), 1000s + 700ms + 3585s);
  EXPECT_EQ(ElapsedRenewal(1000s, 10), 995s);  // already due at the next pass
  EXPECT_EQ(ElapsedRenewal(1000s, -100), 885s);
  EXPECT_EQ(ElapsedRenewal(1000s, INT64_MAX), nanoseconds::max());
  // Nanoseconds in 64 bits reach about 9.2e9 s, so even half of INT64_MAX seconds is far out of
  // range and must saturate rather than wrap.
  EXPECT_EQ(ElapsedRenewal(1000s, INT64_MAX / 2), nanoseconds::max());
  EXPECT_EQ(ElapsedRenewal(1000s, INT64_MIN), nanoseconds::min());
  EXPECT_EQ(ElapsedRenewal(1000s, INT64_MIN / 2), nanoseconds::min());
}

TEST(RenewalTime, ClampsLifetimesBeyondTheClock) {
  // The limits are rounded inwards to whole seconds, since rounding outwards would leave the range
  // of the clock.
  const TimePoint latest = std::chrono::floor<seconds>(TimePoint::max());
  const TimePoint earliest = std::chrono::ceil<seconds>(TimePoint::min());
  EXPECT_EQ(RenewalTime(At(1000), INT64_MAX), latest);
  EXPECT_EQ(RenewalTime(At(1000), INT64_MAX / 2), latest);
  EXPECT_EQ(RenewalTime(At(1000), INT64_MIN), earliest);
  EXPECT_EQ(RenewalTime(At(1000), INT64_MIN / 2), earliest);
}

// The refresher's clocks, moved only by the test: time passing (awake or asleep: the elapsed clock
// counts sleep) moves both, setting the date moves the wall clock alone. Each pause is counted, so
// a test can wait until the loop has finished a pass.
class ManualClocks final : public RefreshClock {
 public:
  explicit ManualClocks(WallTime wall) : wall_(wall) {}

  WallTime Wall() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::nanoseconds Elapsed() override {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  bool Pause(std::chrono::nanoseconds length, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Counted under the same lock that fixes the end of the pause. Once AwaitPauses sees the
    // count, the lock has been released by the wait, so a later Advance is measured from the right
    // start.
    ++pauses_;
    changed_.notify_all();
    const std::chrono::nanoseconds end = elapsed_ + length;
    // True when the time has passed; false when a stop request ended the wait first.
    return changed_.wait(lock, stop, [&] { return elapsed_ >= end; });
  }

  void Advance(std::chrono::nanoseconds by) {
    {
      std::lock_guard lock(mutex_);
      // The wall clock may tick more coarsely than nanoseconds, so the step needs an explicit
      // cast.
      wall_ += std::chrono::duration_cast<WallTime::duration>(by);
      elapsed_ += by;
    }
    changed_.notify_all();
  }
  void SetWallBy(std::chrono::nanoseconds by) {
    // No one is notified: a pause depends on the elapsed time alone, so setting the date must not
    // end it.
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
  }
  void AwaitPauses(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    // The count is a running total and is compared with >=, so a pause that began before this call
    // still satisfies it.
    changed_.wait(lock, [&] { return pauses_ >= count; });
  }

 private:
  std::mutex mutex_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any changed_;
  WallTime wall_;
  std::chrono::nanoseconds elapsed_ = 5h;  // the PC started a while ago
  std::uint64_t pauses_ = 0;
};

class Refresher : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.path() / "runtime"); }

  std::shared_ptr<KeyRefresher> Make(std::string addr = "http://mc.test") {
    // The service gets plain pointers to the fixture's clock and transport. Those are destroyed
    // after the test body, and so after the test's own reference to the service is gone.
    return KeyRefresher::New("T0", std::move(addr), "secret", "acl",
                             {.root = dir_ / "", .memo = "front desk", .clock = &clock_, .transport = &transport_});
  }
  static std::string Reply(std::string key, int64_t expire) {
    // The key is inserted unescaped, so it must hold no quotes, backslashes or control characters.
    return R"({"code":200,"msg":"","data":{"acl_key":")" + key + R"(","expire":)" + std::to_string(expire) + "}}";
  }

  test::TempDir dir_;
  ManualClocks clock_{At(1'700'000'000, 700ms)};
  test::FakeTransport transport_;
};

TEST_F(Refresher, StoresTheKeyAndItsRenewalTime) {
  ASSERT_TRUE(platform::sys::WriteFileAtomically(dir_ / "runtime/addr", "http://192.168.1.20:8080").has_value());
  transport_.AnswerBody(Reply("K1", 3600));
  auto service = Make();
  service->RefreshKey();
  EXPECT_EQ(service->GetAclKey(), "K1");
  // 1'700'003'585: the 700 ms of the starting time are gone.
  EXPECT_EQ(service->GetAclKeyExpire(), At(1'700'000'000 + 3600 - 15));
  const auto requests = transport_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "http://mc.test/api/acl");
  // The stored address list is sent along, with the fields in name order and form-encoded.
  EXPECT_EQ(requests[0].body, "addr=http%3A%2F%2F192.168.1.20%3A8080&memo=front+desk&token=T0");
}

TEST_F(Refresher, BaseAddressWithOrWithoutSlashGivesTheSameUrl) {
  transport_.AnswerBody(Reply("K", 60));
  Make("http://mc.test/base")->RefreshKey();
  Make("http://mc.test/base/")->RefreshKey();
  const auto requests = transport_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://mc.test/base/api/acl");
  EXPECT_EQ(requests[1].url, "http://mc.test/base/api/acl");
}

TEST_F(Refresher, FailuresKeepTheOldKeyAndExpiry) {
  transport_.AnswerBody(Reply("good", 600));
  auto service = Make();
  service->RefreshKey();
  const TimePoint expiry = service->GetAclKeyExpire();
  // An error code, text after the JSON value and a fractional lifetime: each refuses the whole
  // reply, including the "x" or "bad" key inside it.
  for (const std::string& body : {std::string(R"({"code":500,"msg":"busy"})"), Reply("x", 1) + "junk",
                                  std::string(R"({"code":200,"data":{"acl_key":"bad","expire":3600.5}})")}) {
    transport_.AnswerBody(body);
    service->RefreshKey();
    EXPECT_EQ(service->GetAclKey(), "good") << body;
    EXPECT_EQ(service->GetAclKeyExpire(), expiry) << body;
  }
  // A success without data empties the key and makes it due at once.
  transport_.AnswerBody(R"({"code":200,"msg":"","data":null})");
  service->RefreshKey();
  EXPECT_EQ(service->GetAclKey(), "");
  // Without data the lifetime is 0, so the expiry is 1'699'999'985, which is 15.7 s behind the
  // wall clock.
  EXPECT_LT(service->GetAclKeyExpire(), clock_.Wall());
}

TEST_F(Refresher, ResetTokenTravelsWithTheNextRefreshAndMissingAddrIsEmpty) {
  transport_.AnswerBody(Reply("K", 600));
  auto service = Make();
  service->SetToken("T1");
  EXPECT_EQ(service->GetToken(), "T1");
  service->RefreshKey();
  ASSERT_EQ(transport_.Requests().size(), 1u);
  // No runtime/addr was written in this test; the field is still sent, with an empty value.
  EXPECT_EQ(transport_.Requests()[0].body, "addr=&memo=front+desk&token=T1");
}

// Readers that cache answers rely on the generation: it must move with every new key or token, stay
// put otherwise, come with the values it belongs to, and differ between refreshers.
TEST_F(Refresher, EveryNewKeyOrTokenComesWithANewGeneration) {
  test::DefaultLogCapture quiet;
  auto service = Make();
  const KeyAndToken first = service->Snapshot();
  EXPECT_EQ(first.key, "");
  EXPECT_EQ(first.token, "T0");
  EXPECT_NE(first.generation, 0u);
  EXPECT_EQ(first.generation, service->Generation());

  // Each step either resets the token or refreshes with the MC's answer.
  const struct {
    const char* what;
    const char* new_token;
    std::string mc_answer;
    const char* key;
    const char* token;
    bool changes;
  } steps[] = {
      {"a refresh brings a key", nullptr, Reply("K1", 600), "K1", "T0", true},
      {"a refused refresh", nullptr, R"({"code":500,"msg":"busy"})", "K1", "T0", false},
      {"a token reset", "T1", {}, "K1", "T1", true},
      {"the same key again", nullptr, Reply("K1", 600), "K1", "T1", true},
      {"a success without data", nullptr, R"({"code":200,"msg":"","data":null})", "", "T1", true},
  };
  std::vector<std::uint64_t> seen = {first.generation};
  for (const auto& s : steps) {
    const std::uint64_t before = service->Generation();
    if (s.new_token) {
      service->SetToken(s.new_token);
    } else {
      transport_.AnswerBody(s.mc_answer);
      service->RefreshKey();
    }
    const KeyAndToken now = service->Snapshot();
    EXPECT_EQ(now.key, s.key) << s.what;
    EXPECT_EQ(now.token, s.token) << s.what;
    EXPECT_EQ(now.generation, service->Generation()) << s.what;
    EXPECT_EQ(now.generation != before, s.changes) << s.what;
    if (s.changes) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), now.generation), 0) << s.what;
    }
    seen.push_back(now.generation);
  }
  const std::uint64_t other = Make()->Generation();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), other), 0);
}

// Requests read the slot's refresher without a lock or a reference, so one that is replaced
// must live on until the slot ends.
TEST(KeyRefresherSlot, CurrentFollowsSetAndReplacedRefreshersLiveAsLongAsTheSlot) {
  std::weak_ptr<KeyRefresher> replaced;
  {
    KeyRefresherSlot slot;
    EXPECT_EQ(slot.Current(), nullptr);
    auto first = KeyRefresher::New("T1", "http://mc.test", "secret", "acl");
    replaced = first;
    const KeyRefresher* first_seen = first.get();
    slot.Set(std::move(first));
    EXPECT_EQ(slot.Current(), first_seen);
    EXPECT_EQ(slot.Get().get(), first_seen);
    slot.Set(KeyRefresher::New("T2", "http://mc.test", "secret", "acl"));
    ASSERT_NE(slot.Current(), nullptr);
    EXPECT_EQ(slot.Current()->Snapshot().token, "T2");
    EXPECT_EQ(slot.Current(), slot.Get().get());
    EXPECT_FALSE(replaced.expired());
    EXPECT_EQ(first_seen->Snapshot().token, "T1");
    slot.Set(nullptr);
    EXPECT_EQ(slot.Current(), nullptr);
    EXPECT_EQ(slot.Get(), nullptr);
  }
  EXPECT_TRUE(replaced.expired());
}

TEST_F(Refresher, LoopRefreshesAtOnceThenWhenDueAndRetriesAfterFailure) {
  transport_.AnswerBody(Reply("K1", 40));  // renew 25 s after receipt
  auto service = Make();
  service->Run();
  clock_.AwaitPauses(1);  // first pass done, sleeping 10 s
  EXPECT_EQ(transport_.Requests().size(), 1u);
  EXPECT_EQ(service->GetAclKey(), "K1");

  // Set after the first pause has begun, so the first pass cannot pick it up.
  transport_.AnswerBody(R"({"code":503,"msg":"down"})");
  for (int pass = 2; pass <= 3; ++pass) {  // 10 s and 20 s later: not yet due
    clock_.Advance(10s);
    clock_.AwaitPauses(pass);
  }
  EXPECT_EQ(transport_.Requests().size(), 1u);
  clock_.Advance(10s);  // 30 s: due, the refresh fails
  clock_.AwaitPauses(4);
  EXPECT_EQ(transport_.Requests().size(), 2u);
  EXPECT_EQ(service->GetAclKey(), "K1");

  transport_.AnswerBody(Reply("K2", 3600));
  // The failure left the old renewal time in place, so at 40 s the key is still overdue and the
  // loop asks again without a special retry timer.
  clock_.Advance(10s);  // the retry 10 s later succeeds
  clock_.AwaitPauses(5);
  EXPECT_EQ(transport_.Requests().size(), 3u);
  EXPECT_EQ(service->GetAclKey(), "K2");
}

// A one-hour key is renewed 3585 s after it came, by whichever clock gets there first: the wall
// clock being set back must not delay the renewal, and time asleep counts.
TEST_F(Refresher, RenewsOnTimeWhateverTheWallClockDoesAndAfterSleep) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds wall_set_by;
    std::chrono::nanoseconds then_passes;
    bool renewed;
  };
  const Case cases[] = {
      {"no change, within the lifetime", 0s, 3580s, false},
      {"no change, lifetime less 15 s passed", 0s, 3590s, true},
      {"wall set back a day, 10 minutes pass", -24h, 600s, false},
      {"wall set back a day, the lifetime passes", -24h, 3590s, true},
      {"wall set back 8 hours (a UTC hardware clock)", -8h, 3590s, true},
      {"wall set forward a day: renewed early", 24h, 10s, true},
      {"asleep for 2 hours, the wall clock following", 0s, 2h, true},
  };
  // Each case has its own clocks, transport and service, so pause and request counts start from
  // zero. The service is declared last and therefore released before the objects it points to.
  for (const Case& c : cases) {
    ManualClocks clocks(At(1'700'000'000, 700ms));
    test::FakeTransport transport;
    transport.AnswerBody(Reply("K1", 3600));
    auto service = KeyRefresher::New("T0", "http://mc.test", "secret", "acl",
                                     {.root = dir_ / "", .memo = {}, .clock = &clocks, .transport = &transport});
    service->Run();
    clocks.AwaitPauses(1);
    // Moves the date while the loop sleeps. With the wall a day back, only the elapsed clock can
    // reach the due time: 3590 s is past 3585 s, 600 s is not.
    clocks.SetWallBy(c.wall_set_by);
    // The new answer must be in place before Advance wakes the loop.
    transport.AnswerBody(Reply("K2", 3600));
    clocks.Advance(c.then_passes);  // ends the 10 s pause: the loop makes one pass
    clocks.AwaitPauses(2);
    EXPECT_EQ(transport.Requests().size(), c.renewed ? 2u : 1u) << c.what;
    EXPECT_EQ(service->GetAclKey(), c.renewed ? "K2" : "K1") << c.what;
  }
}

TEST_F(Refresher, AFaultInAPassIsLoggedAsCriticalAndTheNextPassStillComes) {
  test::DefaultLogCapture captured;
  transport_.Throw(std::runtime_error("transport broke"));
  auto service = Make();
  service->Run();
  clock_.AwaitPauses(1);  // the first pass threw, and the loop went to sleep for 10 s
  ASSERT_EQ(transport_.Requests().size(), 1u);

  transport_.Throw(42);  // not even a std::exception
  clock_.Advance(10s);
  clock_.AwaitPauses(2);
  ASSERT_EQ(transport_.Requests().size(), 2u);

  transport_.AnswerBody(Reply("K1", 3600));
  clock_.Advance(10s);
  clock_.AwaitPauses(3);
  EXPECT_EQ(transport_.Requests().size(), 3u);
  EXPECT_EQ(service->GetAclKey(), "K1");

  std::vector<std::string> faults;
  for (const auto& record : captured.Records()) {
    if (record.level == platform::log::Level::kCritical) faults.push_back(record.text);
  }
  ASSERT_EQ(faults.size(), 2u);
  for (const auto& [text, what] : {std::pair{faults[0], "transport broke"}, std::pair{faults[1], "未知异常"}}) {
    EXPECT_TRUE(text.starts_with(std::string("ACL key 刷新出错，10 秒后再试：") + what + "\n")) << text;
    // The stack trace follows the first line.
    EXPECT_GT(text.size(), text.find('\n') + 1) << text;
  }
}

// A hostile MC's reply reaches the log as one line: no line break, no terminal escape, no key.
TEST_F(Refresher, LogsAHostileReplyOnOneLineWithoutItsKey) {
  const struct {
    std::string name;
    std::string body;
    std::string logged;
  } cases[] = {
      {"a forged line and escapes in msg",
       R"({"code":500,"msg":"\n2026/01/01 00:00:00.000  [I]  FORGED LOG LINE\r\u001b[31m"})",
       "MC请求失败：[500]\\x0a2026/01/01 00:00:00.000  [I]  FORGED LOG LINE\\x0d\\x1b[31m"},
      {"a key in a reply that does not decode",
       R"({"code":200,"msg":")" + std::string("\xc2\x9b") + R"(31m","data":{"ACL_KEY":"K-SECRET-123","expire":"x"}})",
       R"(MC返回结果不正确：{"code":200,"msg":"\x9b31m","data":{"ACL_KEY":"***","expire":"x"}})"},
      {"a key in a reply cut short", R"({"code":200,"data":{"acl_key":"K-SECRET-123)", "MC请求失败：[json.exception"},
  };
  ASSERT_TRUE(platform::sys::WriteFileAtomically(dir_ / "runtime/addr", "http://192.168.1.20:8080").has_value());
  auto service = Make();
  for (const auto& c : cases) {
    test::DefaultLogCapture captured;
    transport_.AnswerBody(c.body);
    service->RefreshKey();
    const auto records = captured.Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    const std::string& text = records[0].text;
    EXPECT_TRUE(text.starts_with(c.logged)) << c.name << ": " << text;
    EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(Refresher, ReadersNeverWaitForARefreshInFlight) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  bool entered = false;
  // Runs on the refreshing thread and holds it inside the server call until the test sets release.
  // It uses this function's locals by reference, so that thread must be joined before they go
  // away.
  transport_.AnswerWith([&](const test::FakeTransport::Request&) {
    std::unique_lock lock(mutex);
    entered = true;
    released.notify_all();
    released.wait(lock, [&] { return release; });
    return test::FakeTransport::Answer(platform::http::Response{200, {}, Reply("new", 60)});
  });
  auto service = Make();
  service->SetToken("T");
  std::thread refresh([&] { service->RefreshKey(); });
  {
    std::unique_lock lock(mutex);
    // One condition variable serves both directions; the separate flags tell each waiter whether
    // the wake-up was meant for it.
    released.wait(lock, [&] { return entered; });
  }
  // The refresh is now inside the server call; these would hang if it held the lock.
  EXPECT_EQ(service->GetAclKey(), "");
  EXPECT_EQ(service->GetToken(), "T");
  service->SetToken("T2");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  refresh.join();
  // The reply is stored once the call returns, so the join has to come before this check.
  EXPECT_EQ(service->GetAclKey(), "new");
}

}  // namespace
}  // namespace brindle::agent
