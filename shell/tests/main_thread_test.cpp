#include "shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace mirq::shell::main_thread {
namespace {

// A main loop on a thread of its own, adopted as the main thread.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    std::promise<void> adopted;
    thread_ = std::thread([this, &adopted] {
      adopt();
      adopted.set_value();
      g_main_loop_run(loop_);
    });
    adopted.get_future().wait();
  }
  ~MainLoop() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(MainThread, ACallWaitsForAMainThreadBusyLongerThanTheEndsWait) {
  MainLoop loop;
  std::promise<void> busy;
  // The main thread held by earlier work, as on a busy machine.
  post([&busy] {
    busy.set_value();
    std::this_thread::sleep_for(kMainWait * 2);
  });
  busy.get_future().wait();
  EXPECT_EQ(call<int>([] { return 7; }), std::optional<int>(7));
}

}  // namespace
}  // namespace mirq::shell::main_thread
