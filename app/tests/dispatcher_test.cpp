/*
 * Drives the command dispatcher, its job pool and the reply object without a window. A small page
 * class numbers its calls and stores the JSON envelope that comes back under that number, from
 * whichever thread answers. The command bodies are plain lambdas, so a test decides whether a
 * command echoes its arguments, throws or blocks on a shared future. Blocked bodies make the
 * timing cases repeatable: jobs stay held while the test looks at the queue, the thread count or
 * the pool's end, and go on once the promise is set.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "vostel_testing/wait.hpp"

namespace {

using namespace vostel_recorder_app_lib;
using commands::Json;
using namespace std::chrono_literals;

// Collects the answers as the page would receive them.
class Page {
 public:
  // Numbers run from 0 in the order of the calls, and the tests use them as indexes. The reply
  // captures this page, so the page must live until the call is answered or dropped. The second
  // function runs its task at once on the answering thread, where the app would hand it to another
  // one.
  shell::Call call(std::string command, Json args, std::string window = "main") {
    const int id = next_++;
    return shell::Call{std::move(command), std::move(args), std::move(window),
                       shell::Reply(
                           [this, id](std::string envelope) {
                             std::lock_guard lock(mutex_);
                             answers_[id] = Json::parse(envelope);
                             changed_.notify_all();
                           },
                           [](std::function<void()> task) {
                             task();
                             return true;
                           })};
  }
  // The answer of the n-th call, waiting for it at most a while (long: it bounds only a failing test).
  std::optional<Json> answer(int id, std::chrono::milliseconds wait = 30s) {
    // The predicate is checked before any waiting, so a wait of 0ms asks whether the answer is
    // already there. An answer stays in the map and can be read again; a timeout gives nullopt.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return answers_.contains(id); })) return std::nullopt;
    return answers_[id];
  }

 private:
  // Guards answers_, which pool threads write. next_ is not covered, so calls are made from the
  // test's own thread only.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json> answers_;
  int next_ = 0;
};

Json ok(Json value) {
  return {{"ok", true}, {"value", std::move(value)}};
}
Json error(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

// Each body that takes arguments gives them back, so the answer shows what the dispatcher read
// from the call and in which parameter it landed.
commands::Bodies echo_bodies() {
  commands::Bodies bodies;
  bodies.api = [](const std::string& path, Json body) -> vostel::Result<Json> {
    return Json{{"path", path}, {"body", body}};
  };
  bodies.support_api = [](Json input) -> vostel::Result<Json> { return input; };
  bodies.app_update_check = [](bool force) -> vostel::Result<Json> { return force; };
  bodies.app_update_download = [](Json release, bool confirmed) -> vostel::Result<Json> {
    // Braces around two plain values make a JSON array, so null and false come back as
    // [null,false].
    return Json{release, confirmed};
  };
  bodies.app_update_open = []() -> vostel::Result<Json> { return nullptr; };
  bodies.app_update_info = []() -> vostel::Result<Json> { return "info"; };
  bodies.qa_report = [](Json result) -> vostel::Result<Json> { return result; };
  bodies.qa_window = [](const std::string& window, const std::string& action) -> vostel::Result<Json> {
    return window + ":" + action;
  };
  return bodies;
}

TEST(Dispatcher, ReadsEachCommandsArgumentsByTypeInTableOrder) {
  commands::JobPool pool;
  commands::Dispatcher dispatch(echo_bodies(), pool);
  Page page;
  const std::string wrong = " ontbreekt of heeft een verkeerd type bij opdracht ";
  struct Case {
    std::string command;
    Json args;
    Json answer;
  };
  // A parameter of type Json takes any value that is present, null included, and fails only when
  // its key is missing: api with body null passes, api without body does not. With several bad
  // arguments the first in the command's own order is named, so an empty object for api reports
  // path and not body.
  const std::vector<Case> cases = {
      {"api", {{"path", "state"}, {"body", nullptr}}, ok({{"path", "state"}, {"body", nullptr}})},
      {"api", {{"path", "state"}}, error("Argument body" + wrong + "api")},
      {"api", {{"body", 1}}, error("Argument path" + wrong + "api")},
      {"api", {{"path", 1}, {"body", 1}}, error("Argument path" + wrong + "api")},
      {"api", Json::object(), error("Argument path" + wrong + "api")},
      {"support_api", {{"input", {{"op", "x"}}}}, ok({{"op", "x"}})},
      {"support_api", Json::object(), error("Argument input" + wrong + "support_api")},
      {"app_update_check", {{"force", true}}, ok(true)},
      {"app_update_check", {{"force", "true"}}, error("Argument force" + wrong + "app_update_check")},
      {"app_update_download",
       {{"confirmedRelease", nullptr}, {"confirmed", false}},
       ok(Json{nullptr, false})},
      {"app_update_download",
       {{"confirmed", 1}},
       error("Argument confirmedRelease" + wrong + "app_update_download")},
      {"app_update_download",
       {{"confirmedRelease", 1}, {"confirmed", 1}},
       error("Argument confirmed" + wrong + "app_update_download")},
      {"app_update_open", Json::object(), ok(nullptr)},
      {"app_update_info", {{"ignored", 1}}, ok("info")},
      {"qa_report", {{"result", {1, 2}}}, ok({1, 2})},
      {"qa_report", Json::object(), error("Argument result" + wrong + "qa_report")},
      {"qa_window", {{"action", "show"}}, ok("main:show")},
      {"qa_window", {{"action", nullptr}}, error("Argument action" + wrong + "qa_window")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto call = page.call(cases[i].command, cases[i].args);
    // A call with bad arguments still counts as taken: the handler returns true and the complaint
    // travels as the answer.
    EXPECT_TRUE(dispatch(call)) << cases[i].command;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(page.answer(static_cast<int>(i)), cases[i].answer) << i << " " << cases[i].command;
  }
}

TEST(Dispatcher, TakesOnlyTheEightNamesExactly) {
  commands::JobPool pool;
  commands::Dispatcher dispatch(echo_bodies(), pool);
  Page page;
  for (const std::string name : {"API", "apix", "api ", "", "qa_Window", "plugin:window|show"}) {
    auto call = page.call(name, Json::object());
    // False means the name was not taken. The match is on the whole name and its case, so a
    // prefix, a trailing space or a capital is enough to miss.
    EXPECT_FALSE(dispatch(call)) << name;
  }
  // A command whose body is not built yet is not taken either.
  commands::Dispatcher without(commands::Bodies{}, pool);
  auto call = page.call("app_update_info", Json::object());
  EXPECT_FALSE(without(call));
}

TEST(Dispatcher, ImmediateCommandsAnswerBeforeTheHandlerReturns) {
  commands::JobPool pool;
  commands::Dispatcher dispatch(echo_bodies(), pool);
  Page page;
  for (const std::string name : {"app_update_info", "qa_report", "qa_window"}) {
    // One argument object serves all three names: qa_report reads result, qa_window reads action,
    // and keys a command does not use are ignored.
    auto call = page.call(name, {{"result", 1}, {"action", "close"}});
    ASSERT_TRUE(dispatch(call));
  }
  // With no waiting time allowed, this passes only if the answer was stored before dispatch
  // returned.
  for (int id = 0; id < 3; ++id) EXPECT_TRUE(page.answer(id, 0ms)) << id;
}

TEST(Dispatcher, AJobThatEndsWithoutAResultAnswersItsOwnText) {
  commands::Bodies bodies;
  bodies.api = [](const std::string&, Json) -> vostel::Result<Json> { throw std::runtime_error("x"); };
  // An int is no std::exception, so a handler that caught only that type would let this one leave
  // the pool thread and end the process.
  bodies.support_api = [](Json) -> vostel::Result<Json> { throw 1; };
  bodies.app_update_check = [](bool) -> vostel::Result<Json> { throw std::bad_alloc(); };
  bodies.app_update_download = [](Json, bool) -> vostel::Result<Json> { throw std::runtime_error("y"); };
  commands::JobPool pool;
  commands::Dispatcher dispatch(bodies, pool);
  Page page;
  // The entries are evaluated from left to right, which gives them the numbers 0 to 3. The text
  // expected belongs to the command; what was thrown does not show in it.
  const std::vector<std::pair<shell::Call, std::string>> calls = {
      {page.call("api", {{"path", "state"}, {"body", nullptr}}), "Divodovo-aanvraag afgebroken"},
      {page.call("support_api", {{"input", 1}}), "Diagnose afgebroken"},
      {page.call("app_update_check", {{"force", false}}), "Updatecontrole afgebroken"},
      {page.call("app_update_download", {{"confirmedRelease", 1}, {"confirmed", true}}),
       "Download afgebroken"},
  };
  for (auto [call, text] : calls) ASSERT_TRUE(dispatch(call));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(page.answer(static_cast<int>(i)), error(calls[i].second));
  }
}

// Order at the pool's end: the queued job is answered as lost first, and only then is the running
// job waited for. Were it the other way round, the opener would sit out its 60 s before releasing
// the running job.
TEST(Dispatcher, JobsQueuedAtShutdownAreLost) {
  Page page;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::thread opener;
  {
    // One thread in each lane, so while the first api call blocks, the second has to stay in the
    // queue.
    commands::JobPool pool(commands::PoolLimits{.quick_threads = 1, .slow_threads = 1});
    commands::Bodies bodies;
    bodies.api = [released, &started](const std::string&, Json) -> vostel::Result<Json> {
      started.set_value();
      released.wait();
      return 1;
    };
    commands::Dispatcher dispatch(bodies, pool);
    auto first = page.call("api", {{"path", "a"}, {"body", 1}});
    auto second = page.call("api", {{"path", "b"}, {"body", 1}});
    ASSERT_TRUE(dispatch(first));
    ASSERT_TRUE(dispatch(second));
    // Without this wait the pool could end before the first job had begun, and that job would be
    // lost as well.
    started.get_future().wait();
    // The running job ends only once the pool's end has lost the queued one, however slow the machine.
    opener = std::thread([&] {
      (void)page.answer(1, 60s);
      release.set_value();
    });
  }
  if (opener.joinable()) opener.join();
  // A job already running when the pool ends still delivers its value.
  EXPECT_EQ(page.answer(0), ok(1));
  EXPECT_EQ(page.answer(1), error("Divodovo-aanvraag afgebroken"));
}

TEST(Dispatcher, LongJobsDoNotStarveTheStatePoll) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  commands::Bodies bodies;
  bodies.api = [released](const std::string& path, Json) -> vostel::Result<Json> {
    if (path != "state") released.wait();  // a download, a 10 s wait for the setlist app
    return path;
  };
  commands::JobPool pool;
  commands::Dispatcher dispatch(bodies, pool);
  Page page;
  // The held calls take the numbers 0 to 5, so the poll below is number 6.
  for (int i = 0; i < 6; ++i) {
    auto call = page.call("api", {{"path", "enable"}, {"body", nullptr}});
    ASSERT_TRUE(dispatch(call));
  }
  auto poll = page.call("api", {{"path", "state"}, {"body", nullptr}});
  ASSERT_TRUE(dispatch(poll));
  // These checks do not stop the test when they fail, so the release below is still reached; the
  // pool's end waits for running jobs.
  EXPECT_EQ(page.answer(6, 2s), ok("state"));
  EXPECT_EQ(page.answer(0, 0ms), std::nullopt);
  // Six threads sit in held calls and at least one more served the poll, which makes seven.
  EXPECT_GE(pool.threads(), 7u);
  release.set_value();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(page.answer(i), ok("enable"));
}

// The threads of this process, as the kernel counts them.
std::size_t process_threads() {
  std::size_t count = 0;
  // The kernel lists one entry in this directory for each live thread.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(Dispatcher, AStatePollIsNeverQueuedBehindSlowCallsAndIdleThreadsEnd) {
  // Support calls held until the test lets them go, as a setlist app that does not answer would.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counts the bodies that have started and is never lowered, so it tells how many calls are held
  // only until the release.
  std::atomic<int> waiting = 0;
  commands::Bodies bodies;
  bodies.support_api = [released, &waiting](Json input) -> vostel::Result<Json> {
    ++waiting;
    released.wait();
    return input;
  };
  bodies.api = [](const std::string& path, Json) -> vostel::Result<Json> { return path; };
  // Taken before the pool exists, so it is the level to which the process must return.
  const std::size_t idle_level = process_threads();
  Page page;
  {
    commands::JobPool pool(commands::PoolLimits{.idle = 20ms});
    // Lets the held calls go however the test ends, before the pool waits for them.
    std::once_flag once;
    // A promise can be set only once and a second set_value throws; the flag lets both the normal
    // path and the guard call this.
    const auto let_go = [&] { std::call_once(once, [&] { release.set_value(); }); };
    // Declared after the pool and so destroyed before it. The deleter runs only for a non-null
    // pointer, which is why the address of the flag is passed although it is not used.
    const std::unique_ptr<void, std::function<void(void*)>> guard(&once, [&](void*) { let_go(); });
    commands::Dispatcher dispatch(bodies, pool);
    constexpr int slow_calls = 300;
    for (int i = 0; i < slow_calls; ++i) {
      auto call = page.call("support_api", {{"input", i}});
      ASSERT_TRUE(dispatch(call));
    }
    // Of the 300 calls at least 256 must be inside the body at the same time; the remaining ones
    // may still be queued.
    ASSERT_TRUE(vostel::testing::eventually([&] { return waiting.load() >= 256; }, 60s));
    const auto asked = std::chrono::steady_clock::now();
    auto poll = page.call("api", {{"path", "state"}, {"body", nullptr}});
    ASSERT_TRUE(dispatch(poll));
    // Every slow call is still held: the poll cannot have waited for any of them.
    EXPECT_EQ(page.answer(slow_calls), ok("state"));
    std::printf("state answered after %lld ms with %d slow calls held\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()),
                waiting.load());
    EXPECT_EQ(page.answer(0, 0ms), std::nullopt);
    let_go();
    for (int i = 0; i < slow_calls; ++i) ASSERT_EQ(page.answer(i), ok(i)) << i;
    // Once idle, every pool thread ends of its own accord, before the pool is taken down.
    EXPECT_TRUE(vostel::testing::eventually([&] { return pool.threads() == 0; }, 60s)) << pool.threads();
    // The pool's own count is not enough here: the kernel must have seen the threads go too, which
    // may take a moment longer.
    EXPECT_TRUE(vostel::testing::eventually([&] { return process_threads() <= idle_level; }, 60s))
        << process_threads() << " threads, " << idle_level << " when idle";
  }
}

// The size of this process's address space in KiB, as the kernel counts it.
std::size_t address_space_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmSize:   123456 kB"; stoul skips the blanks after the colon and stops
    // before the unit.
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(line.find(':') + 1));
  }
  return 0;
}

TEST(JobPool, AThreadThatEndedIdleIsJoinedByTheNextJobSoItsStackIsReused) {
  // An ended thread keeps its stack until it is joined; once joined, the next thread gets that stack
  // back. Ended threads left for the pool's end would each keep a stack for the whole evening.
  pthread_attr_t defaults;
  ASSERT_EQ(::pthread_getattr_default_np(&defaults), 0);
  std::size_t stack = 0;
  ASSERT_EQ(::pthread_attr_getstacksize(&defaults, &stack), 0);
  ::pthread_attr_destroy(&defaults);
  commands::JobPool pool(commands::PoolLimits{.idle = 1ms});
  std::atomic<int> ran = 0;
  int submitted = 0;
  // Returns true once the new job has run and its thread has ended, so each round starts with no
  // live pool thread and needs a new one.
  const auto one_job_then_idle = [&] {
    pool.submit([&ran] { ++ran; }, [] {}, commands::Lane::quick);
    ++submitted;
    return vostel::testing::eventually([&] { return ran == submitted && pool.threads() == 0; }, 30s);
  };
  // Two rounds before measuring: the second is the first one that finds an ended thread to join,
  // so the baseline already includes one stack kept for reuse.
  ASSERT_TRUE(one_job_then_idle());
  ASSERT_TRUE(one_job_then_idle());
  const std::size_t before = address_space_kib();
  constexpr std::size_t rounds = 16;
  for (std::size_t i = 0; i < rounds; ++i) ASSERT_TRUE(one_job_then_idle()) << i;
  // The sizes are unsigned; taking the smaller one keeps a shrunken address space from wrapping
  // round to a huge growth.
  const std::size_t grown = address_space_kib() - std::min(before, address_space_kib());
  // Allows four stacks for 16 rounds. With a default stack of 8 MiB that is 4 * 8388608 / 1024 =
  // 32768 KiB, while 16 stacks left unjoined would take 131072 KiB.
  EXPECT_LT(grown, rounds / 4 * stack / 1024) << "KiB more after " << rounds << " threads came and went";
}

TEST(Reply, AnswersOnceAndADroppedReplyRejects) {
  Page page;
  {
    auto call = page.call("x", Json::object());
    call.reply.resolve(1);
    // The page keeps the last envelope stored under a number, so a second answer, from this reject
    // or from the reply's end, would replace the 1 checked below.
    call.reply.reject("late");
  }
  EXPECT_EQ(page.answer(0), ok(1));
  { auto dropped = page.call("y", Json::object()); }
  // The call was never dispatched; destroying its reply is what sends this text, so a page is not
  // left waiting.
  EXPECT_EQ(page.answer(1), error("Opdracht afgebroken"));
}

}  // namespace
