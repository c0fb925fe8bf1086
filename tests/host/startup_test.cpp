// The start-up sequence on a fake windowing layer, the context thread and the
// fixed-runtime rule.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "lib.h"

using namespace vellora;
using namespace vellora::shell;

namespace {

struct FakePlatform : Platform {
  std::vector<std::string>* trace;
  std::vector<std::string> store_at_window;
  bool fail_window = false;

  explicit FakePlatform(std::vector<std::string>* t) : trace(t) {}
  Result<void> build_runtime(App& app) override {
    trace->push_back("runtime " + app.context.config.product_name);
    return ok();
  }
  Result<void> create_window(App& app, const context::WindowConfig& w) override {
    if (fail_window) return Error{"no view"};
    trace->push_back("window " + w.label);
    store_at_window = app.store.names();
    return ok();
  }
  int run_loop(std::function<Result<void>()> first_turn) override {
    trace->push_back("loop");
    return first_turn().ok() ? 0 : 101;
  }
};

Plugin probe(std::string name, std::vector<std::string>* trace, Result<void> setup_result = {}) {
  Plugin p;
  p.name = name;
  p.setup = [=] {
    trace->push_back("setup " + name);
    return setup_result;
  };
  return p;
}

}  // namespace

TEST(Startup, RunsEveryStepInOrder) {
  std::vector<std::string> trace;
  FakePlatform platform(&trace);
  int code = start(platform, [&](Builder& b) { b.plugin(probe("probe", &trace)); });
  EXPECT_EQ(code, 0);
  // The builder's plug-ins are set up after the runtime and the core plug-ins,
  // the window only once the loop turns.
  EXPECT_EQ(trace, (std::vector<std::string>{"runtime Vellora", "setup probe", "loop", "window main"}));
  EXPECT_EQ(platform.store_at_window,
            (std::vector<std::string>{"opener", "dialog", "fs", "probe", "path", "event", "window",
                                      "webview", "app", "resources", "image", "menu", "channel"}));
}

TEST(Startup, PluginWhoseInitialisationFailsEndsWith101AndOpensNoWindow) {
  std::vector<std::string> trace;
  FakePlatform platform(&trace);
  testing::internal::CaptureStderr();
  int code = start(platform, [&](Builder& b) {
    b.plugin(probe("boom", &trace, Error{"disk on fire"})).plugin(probe("after", &trace));
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "erreur au lancement de l'application Vellora: plug-in boom: disk on fire\n");
  EXPECT_EQ(trace, (std::vector<std::string>{"runtime Vellora", "setup boom"}));
}

TEST(Startup, WindowThatCannotBeCreatedEndsWith101) {
  std::vector<std::string> trace;
  FakePlatform platform(&trace);
  platform.fail_window = true;
  EXPECT_EQ(start(platform), 101);
}

TEST(ContextThread, RunsNamedWithAnEightMebibyteStack) {
  std::string name;
  size_t stack = 0;
  auto body = [&](assets::AssetTable t) -> Result<context::Context> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return context::build_context(std::move(t));
  };
  Result<context::Context> ctx = context::build_on_context_thread(assets::embedded_table(), body);
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  EXPECT_EQ(name, context::kContextThreadName);
  EXPECT_GE(stack, 8u << 20);
  // The page, its module and its chunks, all of what the program embeds.
  const auto& table = ctx.value().assets;
  EXPECT_EQ(table.size(), assets::embedded_table().size());
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_NE(table.find("/app.js"), nullptr);
}

TEST(ContextThread, FailureOnTheThreadGivesTheFixedLine) {
  for (bool throws : {false, true}) {
    auto body = [&](assets::AssetTable) -> Result<context::Context> {
      if (throws) throw std::runtime_error("boom");
      return Error{"bad version"};
    };
    Result<context::Context> ctx = context::build_on_context_thread(assets::embedded_table(), body);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().text, context::kContextFailureLine);
  }
}

TEST(FixedRuntime, SetOnlyWhenTheBundleNamesOne) {
  setenv(kFixedRuntimeVar, "untouched", 1);
  context::Bundle installed;
  ASSERT_TRUE(apply_fixed_runtime(installed, "/opt/vellora/vellora").ok());
  EXPECT_STREQ(getenv(kFixedRuntimeVar), "untouched");

  context::Bundle fixed;
  fixed.fixed_runtime = "engine/2.50";
  ASSERT_TRUE(apply_fixed_runtime(fixed, std::nullopt).ok());  // executable unknown
  EXPECT_STREQ(getenv(kFixedRuntimeVar), "untouched");
  ASSERT_TRUE(apply_fixed_runtime(fixed, "/opt/vellora/vellora").ok());
  EXPECT_STREQ(getenv(kFixedRuntimeVar), "/opt/vellora/engine/2.50");
  unsetenv(kFixedRuntimeVar);
}

TEST(FixedRuntime, ProgramConfigurationNamesNone) {
  Result<context::Context> ctx = context::build_context(assets::embedded_table());
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  EXPECT_FALSE(ctx.value().config.bundle.fixed_runtime.has_value());
}
