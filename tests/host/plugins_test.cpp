// The plug-in list's naming rule and the store's initialisation contract.
#include <gtest/gtest.h>

#include "shell/Plugin.h"

using namespace vellora;
using namespace vellora::shell;
using nlohmann::json;

namespace {

Plugin probe(std::string name, std::vector<std::string>* log, bool fail_setup = false) {
  Plugin p;
  p.name = name;
  p.setup = [=]() -> Result<void> {
    log->push_back("setup " + name);
    if (fail_setup) return Error{"kaput"};
    return ok();
  };
  p.configure = [=](const json& c) -> Result<void> {
    log->push_back("configure " + name + " " + c.dump());
    return ok();
  };
  return p;
}

}  // namespace

TEST(PluginList, LaterPluginUnderANameReplacesTheFirstAndGoesLast) {
  struct Case {
    std::vector<std::string> added;
    std::vector<std::string> expected;
  } cases[] = {
      {{"opener", "dialog", "fs"}, {"opener", "dialog", "fs"}},
      {{"a", "b", "a"}, {"b", "a"}},
      {{"a", "b", "c", "b"}, {"a", "c", "b"}},
      {{"a", "a", "a"}, {"a"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    PluginList list;
    for (const std::string& n : c.added) list.add(Plugin{n, nullptr, nullptr});
    EXPECT_EQ(list.names(), c.expected) << testing::PrintToString(c.added);
  }
}

TEST(PluginList, ReplacementKeepsTheSecondPluginItself) {
  std::vector<std::string> log;
  PluginList list;
  list.add(probe("fs", &log));
  Plugin second = probe("fs", &log);
  second.configure = [&](const json&) -> Result<void> {
    log.push_back("second");
    return ok();
  };
  list.add(std::move(second));
  PluginStore store(list);
  ASSERT_TRUE(store.initialise_all(json::object()).ok());
  EXPECT_EQ(log, (std::vector<std::string>{"setup fs", "second"}));
}

TEST(PluginStore, SetupRunsOnceAndEveryInitialisationReadsItsEntry) {
  std::vector<std::string> log;
  PluginList first;
  first.add(probe("opener", &log));
  PluginStore store(first);
  json config = {{"core", {{"x", 1}}}};
  ASSERT_TRUE(store.register_plugin(probe("core", &log), config).ok());
  ASSERT_TRUE(store.initialise_all(config).ok());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "setup core", "configure core {\"x\":1}",  // at registration
                     "setup opener", "configure opener null",  // store order
                     "configure core {\"x\":1}",               // set up already
                 }));
  EXPECT_EQ(store.names(), (std::vector<std::string>{"opener", "core"}));
}

TEST(PluginStore, FirstFailureStopsNamesThePluginAndBreaksTheStore) {
  std::vector<std::string> log;
  PluginList list;
  list.add(probe("a", &log));
  list.add(probe("boom", &log, /*fail_setup=*/true));
  list.add(probe("c", &log));
  PluginStore store(list);
  Result<void> r = store.initialise_all(json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "plug-in boom: kaput");
  EXPECT_EQ(log, (std::vector<std::string>{"setup a", "configure a null", "setup boom"}));
  EXPECT_FALSE(store.register_plugin(probe("late", &log), json::object()).ok());
}

TEST(PluginStore, ProgramPluginsRejectAConfigurationThatIsNotAnObject) {
  PluginStore store(PluginList{});
  EXPECT_TRUE(store.register_plugin(fs_plugin(), json::object()).ok());
  Result<void> r = store.register_plugin(opener_plugin(), json{{"opener", 3}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "plug-in opener: configuration must be an object");
}
