#include "tools/devecho/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "base/testing.h"

namespace tools::devecho {
namespace {

using base::testing::IsOk;

// A test that only starts the endpoint tears it down at once, before the
// serving thread may have begun its loop; that shutdown must end too.
TEST(DevEchoTest, ShutdownRightAfterStartEnds) {
  std::promise<base::Error> done;
  auto ended = done.get_future();
  std::thread run([&done] {
    base::Error err;
    for (int i = 0; i < 200 && !err; ++i) {
      Server s;
      if (!(err = s.Start("127.0.0.1"))) s.Shutdown();
    }
    done.set_value(err);
  });
  if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The thread is stuck in the server's accept: leave it to the exit.
    run.detach();
    FAIL() << "a Shutdown right after Start never returned";
  }
  run.join();
  EXPECT_THAT(ended.get(), IsOk());

  // Started the same way, the endpoint serves.
  Server s;
  ASSERT_THAT(s.Start("127.0.0.1"), IsOk());
  s.SetAnswer("203.0.113.7\n");
  httplib::Client c("127.0.0.1", s.Port());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "203.0.113.7\n");
}

}  // namespace
}  // namespace tools::devecho
