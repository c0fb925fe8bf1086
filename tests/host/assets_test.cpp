// The serving rule over the embedded table, and the embedded page itself.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <cctype>
#include <deque>
#include <fstream>
#include <sstream>

#include <glib.h>

#include "assets/Assets.h"
#include "assets/Embedded.h"

using namespace vellora;
using namespace vellora::assets;

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& page() {
  static const std::string p = inflate(*embedded_table().find("/index.html")).value();
  return p;
}

}  // namespace

TEST(Assets, EmbeddedPageAndModuleInflateToTheBuiltHostFormByteForByte) {
  std::string built = read_file(VELLORA_HOST_PAGE_FILE);
  std::string script = read_file(VELLORA_HOST_SCRIPT_FILE);
  ASSERT_FALSE(built.empty()) << VELLORA_HOST_PAGE_FILE;
  ASSERT_FALSE(script.empty()) << VELLORA_HOST_SCRIPT_FILE;
  AssetTable t = embedded_table();
  EXPECT_LT(t.find("/index.html")->stored.size(), built.size());
  EXPECT_TRUE(page() == built);
  EXPECT_TRUE(inflate(*t.find("/app.js")).value() == script);
  // Every chunk the build wrote beside the module is served from memory as written,
  // with the type of a script.
  g_autofree char* dir = g_path_get_dirname(VELLORA_HOST_SCRIPT_FILE);
  g_autofree char* chunks = g_build_filename(dir, "chunks", nullptr);
  GDir* d = g_dir_open(chunks, 0, nullptr);
  ASSERT_NE(d, nullptr) << chunks;
  size_t n = 0;
  while (const char* name = g_dir_read_name(d)) {
    ++n;
    g_autofree char* file = g_build_filename(chunks, name, nullptr);
    std::string key = std::string("/chunks/") + name;
    const Asset* a = t.find(key);
    ASSERT_NE(a, nullptr) << key;
    EXPECT_TRUE(inflate(*a).value() == read_file(file)) << key;
    Response r = serve(t, key, "vellora://localhost");
    EXPECT_EQ(r.content_type, "text/javascript") << key;
  }
  g_dir_close(d);
  EXPECT_GT(n, 0u);
  EXPECT_EQ(t.size(), 2u + n);
}

// A pack is read with every length checked: a damaged one adds nothing.
TEST(Assets, AChunkPackAddsItsChunksOrNothing) {
  auto brotli = [](const std::string& s) {
    std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
    size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
  };
  std::string a = brotli("export const a = 1;"), b = brotli("export const b = 2;");
  std::string good = "/chunks/a-1.js\n" + std::to_string(a.size()) + "\n" + a +
                     "/chunks/b-2.js\n" + std::to_string(b.size()) + "\n" + b;
  AssetTable t;
  ASSERT_TRUE(add_pack(t, good));
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(inflate(*t.find("/chunks/b-2.js")).value(), "export const b = 2;");
  AssetTable none;
  EXPECT_TRUE(add_pack(none, ""));
  EXPECT_EQ(none.size(), 0u);
  const std::string bad[] = {
      good.substr(0, good.size() - 1),                                   // cut short
      "/chunks/a.js\n999999999999999\n" + a,                           // a length past its end
      "/chunks/a.js\n12x\n" + a,                                         // no number
      "chunks/a.js\n" + std::to_string(a.size()) + "\n" + a,           // no leading "/"
      "/chunks/a.js",                                                    // no length
  };
  for (const std::string& p : bad) {
    AssetTable u;
    EXPECT_FALSE(add_pack(u, p)) << p.substr(0, 20);
    EXPECT_EQ(u.size(), 0u);
  }
}

// The host form is the one-file page with its module moved out, nothing else.
TEST(Assets, HostFormIsTheOneFilePageWithItsModuleOutside) {
  std::string one = read_file(VELLORA_PAGE_FILE);
  std::string script = read_file(VELLORA_HOST_SCRIPT_FILE);
  const std::string tag = "<script type=\"module\" src=\"./app.js\"></script>";
  std::string host = page();
  size_t at = host.find(tag);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(host.find(tag, at + 1), std::string::npos);
  // Inline, the bundle is escaped so that no "</script" or "<!--" ends it early.
  std::string inlined;
  auto lower_at = [&](size_t i, size_t n) {
    std::string w = script.substr(i, n);
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return w;
  };
  for (size_t i = 0; i < script.size(); ++i) {
    if (lower_at(i, 8) == "</script") {
      inlined += "<\\/";
      ++i;  // the "/" is written
    } else if (script.compare(i, 4, "<!--") == 0) {
      inlined += "<\\!";
      ++i;  // the "!" is written
    } else {
      inlined += script[i];
    }
  }
  std::string rebuilt = host.substr(0, at) + "<script type=\"module\">\n" + inlined + "</script>" + host.substr(at + tag.size());
  EXPECT_TRUE(rebuilt == one) << "host form and one-file page differ";
}

TEST(Assets, EveryRequestIsAnsweredByTheRule) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/", "text/html"},
      {"", "text/html"},
      {"/index.html", "text/html"},
      {"/index.html?x#y", "text/html"},
      {"/index.html/", "text/html"},
      {"projets/index.js", "text/html"},  // sniffed: the body is the page
      {"/%69ndex.html", "text/html"},
      {"/%FF", "text/html"},
      {"/%zz/%", "text/html"},
      {"/nope.svg", "image/svg+xml"},  // the extension decides for .svg
      {"/a/nope.svg?q=1", "image/svg+xml"},
      {"//index.html", "text/html"},
      {"/chunks/nope-00000000.js", "text/html"},  // a chunk the build did not write
      {"/chunks/../app.js", "text/html"},
  };
  AssetTable t = embedded_table();
  Response js = serve(t, "/app.js", "vellora://localhost");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_TRUE(js.body == inflate(*t.find("/app.js")).value());
  for (const Case& c : cases) {
    Response r = serve(t, c.target, "vellora://localhost");
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
    EXPECT_TRUE(r.body == page()) << c.target;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    Headers expected{{"Access-Control-Allow-Origin", "vellora://localhost"}};
    if (c.type == std::string("text/html"))
      expected.emplace_back("Content-Security-Policy", std::string(embedded::page_policy()));
    EXPECT_EQ(r.headers, expected) << c.target;
  }
}

// The page's policy lets exactly its own scripts run: app.js from its origin and
// each inline script by the hash of its text, nothing inline else.
TEST(Assets, ThePagePolicyNamesEveryInlineScriptByItsHash) {
  const std::string policy(embedded::page_policy());
  ASSERT_FALSE(policy.empty());
  auto directive = [&](const std::string& name) {
    auto at = policy.find(name + " ");
    if (at == std::string::npos) return std::string();
    auto end = policy.find(';', at);
    return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  const std::string scripts = directive("script-src");
  EXPECT_EQ(directive("default-src"), "default-src 'none'");
  EXPECT_EQ(scripts.find("unsafe"), std::string::npos) << scripts;
  EXPECT_NE(scripts.find("'self'"), std::string::npos) << scripts;
  int inline_scripts = 0;
  for (std::size_t at = 0; (at = page().find("<script>", at)) != std::string::npos; ++inline_scripts) {
    at += 8;
    std::string text = page().substr(at, page().find("</script>", at) - at);
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    EXPECT_NE(scripts.find(std::string("'sha256-") + b64 + "'"), std::string::npos) << scripts;
    g_free(b64);
  }
  EXPECT_EQ(inline_scripts, 1) << "the pre-paint script";
  EXPECT_NE(page().find("<script type=\"module\" src=\"./app.js\">"), std::string::npos);
}

// Small tables of our own: each key holds its own body, brotli-compressed.
class Table {
 public:
  Table& add(std::string key, std::string body) {
    size_t n = BrotliEncoderMaxCompressedSize(body.size());
    auto& out = stored_.emplace_back(n, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                          reinterpret_cast<const uint8_t*>(body.data()), &n,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    table_.add(std::move(key), Asset{out, Encoding::Brotli});
    return *this;
  }
  const AssetTable& table() const { return table_; }

 private:
  std::deque<std::string> stored_;
  AssetTable table_;
};

TEST(Assets, LookupsTryPathThenHtmlThenFolderIndexThenThePage) {
  struct Case {
    std::vector<std::string> keys;
    const char* target;
    const char* body;  // the key that answered
  } cases[] = {
      {{"/a", "/a.html", "/a/index.html", "/index.html"}, "/a", "/a"},
      {{"/a.html", "/a/index.html", "/index.html"}, "/a", "/a.html"},
      {{"/a/index.html", "/index.html"}, "/a/", "/a/index.html"},
      {{"/index.html"}, "/a", "/index.html"},
      {{"/caf\xC3\xA9.html", "/index.html"}, "/caf%C3%A9", "/caf\xC3\xA9.html"},
      {{"/\xEF\xBF\xBD", "/index.html"}, "/%FF", "/\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    Table t;
    for (const std::string& k : c.keys) t.add(k, "<p>" + k);
    Response r = serve(t.table(), c.target, "o");
    EXPECT_EQ(r.body, std::string("<p>") + c.body) << c.target;
  }
  Response missing = serve(Table().add("/other", "x").table(), "/", "o");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.content_type, "text/plain");
}

TEST(Assets, UnsniffableBodiesTakeTheTypeOfTheExtension) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/x.js", "text/javascript"},  {"/x.mjs", "text/javascript"}, {"/x.css", "text/css"},
      {"/x.styl", "text/css"},       {"/x.json", "application/json"}, {"/x", "application/octet-stream"},
      {"/x.txt", "text/html"},       {"/x.svg", "image/svg+xml"},   {"/d.v/x", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    Table t;
    t.add("/index.html", "plain words");
    EXPECT_EQ(serve(t.table(), c.target, "o").content_type, c.type) << c.target;
  }
}

TEST(Assets, SniffingRecognisesHtmlOpeningsOnly) {
  struct Case {
    const char* body;
    const char* type;
  } cases[] = {
      {"<!DOCTYPE html>", "text/html"}, {"  \n<!doctype HTML >", "text/html"},
      {"<html>", "text/html"},          {"<p>x", "text/html"},
      {"<!-- c -->", "text/html"},      {"<pre>", ""},
      {"<!DOCTYPE htmlx>", ""},         {"hello", ""},
      {"<?xml version", "text/xml"},    {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.body), c.type) << c.body;
}

TEST(Assets, CorruptStoredBytesAreAnErrorNotAPage) {
  Asset bad{"not brotli at all", Encoding::Brotli};
  EXPECT_FALSE(inflate(bad).ok());
  std::string_view stored = embedded_table().find("/index.html")->stored;
  EXPECT_FALSE(inflate(Asset{stored.substr(0, stored.size() / 2), Encoding::Brotli}).ok());
}
