#include "web/templates.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "test_common.hpp"
#include "util/fs.hpp"

namespace halvorn::web {
namespace {

using Json = nlohmann::ordered_json;

TEST(Templates, EscapesTextUnlessTripleBraced) {
    const Json view = {{"title", "Tom & Jerry <b>\"quoted\" 'single'</b>"}};
    EXPECT_EQ(TemplateRenderer::render_text("<h1>{{title}}</h1>", view),
              "<h1>Tom &amp; Jerry &lt;b&gt;&quot;quoted&quot; &apos;single&apos;&lt;/b&gt;</h1>");
    EXPECT_EQ(TemplateRenderer::render_text("{{{title}}}|{{&title}}", {{"title", "<i>x</i>"}}),
              "<i>x</i>|<i>x</i>");
}

TEST(Templates, RendersValuesOfEveryJsonType) {
    const Json view = {
        {"count", 3},  {"ratio", 0.5},       {"zero", 0},
        {"on", true},  {"off", false},       {"text", "x"},
        {"empty", ""}, {"nothing", nullptr}, {"channel", {{"name", "BBC One"}, {"number", "101"}}}};
    const struct {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"Numbers", "{{count}} {{ratio}} {{zero}}", "3 0.5 0"},
        {"ZeroIsPrintedAndTrue", "{{#zero}}yes{{/zero}}", "yes"},
        {"TrueSection", "{{#on}}on{{/on}}{{^on}}off{{/on}}", "on"},
        {"FalseSection", "{{#off}}on{{/off}}{{^off}}off{{/off}}", "off"},
        {"TextIsTrue", "{{#text}}[{{text}}]{{/text}}", "[x]"},
        {"EmptyTextIsFalse", "{{#empty}}shown{{/empty}}{{^empty}}hidden{{/empty}}[{{empty}}]", "hidden[]"},
        {"NullIsFalse", "{{#nothing}}shown{{/nothing}}{{^nothing}}hidden{{/nothing}}[{{nothing}}]",
         "hidden[]"},
        {"MissingIsFalse", "{{#missing}}shown{{/missing}}{{^missing}}hidden{{/missing}}[{{missing}}]",
         "hidden[]"},
        {"ObjectSection", "{{#channel}}{{number}} {{name}}{{/channel}}", "101 BBC One"},
        {"DottedNames", "{{channel.name}}/{{channel.number}}", "BBC One/101"},
        {"OuterNamesVisibleInsideSections", "{{#channel}}{{name}} x{{count}}{{/channel}}", "BBC One x3"},
    };
    for (const auto& [name, text, expected] : cases) {
        EXPECT_EQ(TemplateRenderer::render_text(text, view), expected) << name;
    }
}

TEST(Templates, SectionsRepeatOverListsAndEmptyListsAreFalse) {
    const std::string text =
        "{{#rows}}<li>{{name}}{{#group}} ({{group}}){{/group}}</li>{{/rows}}{{^rows}}none{{/rows}}";
    const Json rows = {{"rows", Json::array({{{"name", "One"}, {"group", "News"}},
                                             {{"name", "Two & Three"}, {"group", ""}},
                                             {{"name", "Four"}, {"group", nullptr}}})}};
    EXPECT_EQ(TemplateRenderer::render_text(text, rows),
              "<li>One (News)</li><li>Two &amp; Three</li><li>Four</li>");
    EXPECT_EQ(TemplateRenderer::render_text(text, {{"rows", Json::array()}}), "none");
    EXPECT_EQ(
        TemplateRenderer::render_text("{{#list}}[{{.}}]{{/list}}", {{"list", Json::array({"a", "<b>"})}}),
        "[a][&lt;b&gt;]");
}

TEST(Templates, BrokenTemplatesThrow) {
    EXPECT_THROW(TemplateRenderer::render_text("{{#open}}never closed", {{"open", true}}),
                 std::runtime_error);
    EXPECT_THROW(TemplateRenderer::render_text("{{#a}}{{/b}}", Json::object()), std::runtime_error);
}

class TemplateDirectory : public ::testing::Test {
  protected:
    TemplateDirectory() {
        util::atomic_write_file(
            dir_ / "page.html",
            "<title>{{title}}</title>{{> header.html}}<main>{{body}}</main>{{> footer.html}}");
        util::atomic_write_file(dir_ / "header.html",
                                "<header>{{#user}}Signed in as {{user}}{{/user}}</header>");
        util::atomic_write_file(dir_ / "footer.html", "<footer>v{{version}}</footer>");
    }

    testing::TempDir dir_;
    TemplateRenderer renderer_{dir_.path()};
};

TEST_F(TemplateDirectory, RendersFilesWithPartialsFromTheSameDirectory) {
    const Json view = {{"title", "Channels"}, {"body", "<3"}, {"user", "admin"}, {"version", "1.0.0"}};
    EXPECT_EQ(renderer_.render("page.html", view),
              "<title>Channels</title><header>Signed in as admin</header><main>&lt;3</main>"
              "<footer>v1.0.0</footer>");
    EXPECT_EQ(renderer_.render("page.html", {{"title", "T"}}),
              "<title>T</title><header></header><main></main>"
              "<footer>v</footer>");
}

TEST_F(TemplateDirectory, AChangedFileIsReadAgain) {
    EXPECT_EQ(renderer_.render("footer.html", {{"version", "1"}}), "<footer>v1</footer>");
    util::atomic_write_file(dir_ / "footer.html", "<footer>version {{version}}</footer>");
    // A different modification time, even on a file system with coarse time stamps.
    const timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "footer.html").c_str(), times, 0), 0);
    EXPECT_EQ(renderer_.render("footer.html", {{"version", "2"}}), "<footer>version 2</footer>");
    EXPECT_EQ(renderer_.render("page.html", {{"version", "3"}}),
              "<title></title><header></header><main></main><footer>version 3</footer>");
}

TEST_F(TemplateDirectory, MissingOrOutsideTemplatesThrow) {
    testing::TempDir other;
    util::atomic_write_file(other / "outside.html", "outside");
    EXPECT_THROW(renderer_.render("missing.html", Json::object()), std::runtime_error);
    EXPECT_THROW(renderer_.render("../" + other.path().filename().string() + "/outside.html", Json::object()),
                 std::runtime_error);
    EXPECT_THROW(renderer_.render((other / "outside.html").string(), Json::object()), std::runtime_error);
}

}  // namespace
}  // namespace halvorn::web
