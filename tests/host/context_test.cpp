// The context assembled from the configuration compiled into the program.
#include <gtest/gtest.h>

#include "assets/Embedded.h"
#include "context/Context.h"

using namespace vellora;
using namespace vellora::context;

TEST(Context, ProgramContextDescribesTheMainWindow) {
  Result<Context> r = build_context(assets::embedded_table());
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Context& c = r.value();
  EXPECT_EQ(c.config.product_name, "Vellora");
  EXPECT_EQ(c.package.internal_name, "tessara-desktop");
  EXPECT_EQ(c.package.description, "Vellora — l'atelier d'écriture par cartouches (version locale)");
  EXPECT_EQ(c.package.version.major * 100 + c.package.version.minor * 10 + c.package.version.patch, 100u);
  EXPECT_FALSE(c.config.content_security_policy.has_value());
  EXPECT_TRUE(c.config.page_global);
  EXPECT_TRUE(c.config.plugins.empty());
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowConfig& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Vellora");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(960, 640));
  EXPECT_TRUE(w.centered && w.resizable && w.visible && w.create_at_start);
  EXPECT_EQ(c.config.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.config.bundle.icons.size(), 5u);
  EXPECT_EQ(c.default_icon.rgba.size(), 4096u);
  EXPECT_NE(c.permissions, nullptr);
  EXPECT_EQ(c.paths.app_local_data.substr(c.paths.app_local_data.rfind('/') + 1),
            c.config.identifier);
}

TEST(Context, VersionMustBeSemantic) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.0.0", true},   {"10.20.30", true}, {"1.2.3-beta.1+build.5", true}, {"1.0.0+b", true},
      {"1.0", false},    {"01.0.0", false},  {"1.0.0-", false},              {"1.0.0+", false},
      {"a.b.c", false},  {"1.0.0.0", false}, {"", false},                    {"1..0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).ok(), c.ok) << c.text;
  SemVer v = parse_semver("1.2.3-rc.1+x").value();
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.pre, "rc.1");
  EXPECT_EQ(v.build, "x");
}

TEST(Context, BadConfigurationFailsTheBuild) {
  std::string good(embedded::app_config_json());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string bad[] = {
      with("\"version\": \"1.0.0\",\n  \"identifier\"", "\"version\": \"1.0\",\n  \"identifier\""),
      with("\"version\": \"1.0.0\",\n    \"authors\"", "\"version\": \"one\",\n    \"authors\""),
      with("\"app.vellora.desktop\"", "\"vellora\""),
      with("\"width\": 1280", "\"width\": \"wide\""),
      good.substr(0, good.size() / 2),
  };
  for (const std::string& config : bad)
    EXPECT_FALSE(build_context(assets::embedded_table(), config).ok()) << config.substr(0, 80);
}

TEST(Context, FixedRuntimeIsReadFromTheBundle) {
  std::string s(embedded::app_config_json());
  std::string from = "\"mode\": \"installed\"";
  s.replace(s.find(from), from.size(), "\"mode\": \"fixed\", \"path\": \"engine\"");
  Result<AppConfig> c = parse_config(s);
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_EQ(c.value().bundle.fixed_runtime, "engine");
}
