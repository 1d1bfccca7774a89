/*
 * Checks Mustache-style rendering from three sides: templates given as strings, templates and
 * partials loaded from a directory, and the report of which view names a template needs. String
 * tests call the static render_text with a JSON view and compare the exact output. Directory tests
 * write files into a temporary directory first, then go through a renderer bound to it, so what
 * they see depends on file contents and modification times. The last test covers JSON meant to sit
 * inside an HTML script element.
 */
#include "web/templates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "test_common.hpp"
#include "util/fs.hpp"

namespace halvorn::web {
namespace {

// Takes seconds since the Unix epoch. last_write_time expects a file_clock time, whose epoch may
// differ from that of the system clock, hence the from_sys conversion.
void set_modified(const std::filesystem::path& path, long seconds) {
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

using Json = nlohmann::ordered_json;

TEST(Templates, EscapesTextUnlessTripleBraced) {
    const Json view = {{"title", "Tom & Jerry <b>\"quoted\" 'single'</b>"}};
    EXPECT_EQ(TemplateRenderer::render_text("<h1>{{title}}</h1>", view),
              "<h1>Tom &amp; Jerry &lt;b&gt;&quot;quoted&quot; &apos;single&apos;&lt;/b&gt;</h1>");
    // Triple braces and the ampersand form both switch escaping off, so the same value comes out
    // raw twice.
    EXPECT_EQ(TemplateRenderer::render_text("{{{title}}}|{{&title}}", {{"title", "<i>x</i>"}}),
              "<i>x</i>|<i>x</i>");
}

// Fixes which values count as true in a section. Zero does, while empty text, null and a missing
// name do not; those three also print as nothing, which the trailing brackets make visible as [].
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
    // The row's name is streamed into the assertion so that a failure shows which case broke.
    for (const auto& [name, text, expected] : cases) {
        EXPECT_EQ(TemplateRenderer::render_text(text, view), expected) << name;
    }
}

TEST(Templates, SectionsRepeatOverListsAndEmptyListsAreFalse) {
    const std::string text =
        "{{#rows}}<li>{{name}}{{#group}} ({{group}}){{/group}}</li>{{/rows}}{{^rows}}none{{/rows}}";
    // The second and third rows carry an empty and a null group, so the inner section drops the
    // space and parentheses as well as the value.
    const Json rows = {{"rows", Json::array({{{"name", "One"}, {"group", "News"}},
                                             {{"name", "Two & Three"}, {"group", ""}},
                                             {{"name", "Four"}, {"group", nullptr}}})}};
    EXPECT_EQ(TemplateRenderer::render_text(text, rows),
              "<li>One (News)</li><li>Two &amp; Three</li><li>Four</li>");
    EXPECT_EQ(TemplateRenderer::render_text(text, {{"rows", Json::array()}}), "none");
    // A dot stands for the current list element, and it is escaped like a named value.
    EXPECT_EQ(
        TemplateRenderer::render_text("{{#list}}[{{.}}]{{/list}}", {{"list", Json::array({"a", "<b>"})}}),
        "[a][&lt;b&gt;]");
}

TEST(Templates, BrokenTemplatesThrow) {
    EXPECT_THROW(TemplateRenderer::render_text("{{#open}}never closed", {{"open", true}}),
                 std::runtime_error);
    // The view is empty, so section a would be false; the mismatched closing tag must still throw,
    // which means syntax errors do not depend on the data.
    EXPECT_THROW(TemplateRenderer::render_text("{{#a}}{{/b}}", Json::object()), std::runtime_error);
}

// GoogleTest builds a new fixture for each test, so a test may overwrite these files without
// affecting another.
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

    // Must stay declared before renderer_: members are initialised in declaration order, and the
    // renderer needs this directory's path. The files are written later, in the constructor body,
    // so the renderer is created over a directory that does not hold them yet.
    testing::TempDir dir_;
    TemplateRenderer renderer_{dir_.path()};
};

TEST_F(TemplateDirectory, RendersFilesWithPartialsFromTheSameDirectory) {
    const Json view = {{"title", "Channels"}, {"body", "<3"}, {"user", "admin"}, {"version", "1.0.0"}};
    EXPECT_EQ(renderer_.render("page.html", view),
              "<title>Channels</title><header>Signed in as admin</header><main>&lt;3</main>"
              "<footer>v1.0.0</footer>");
    // Same renderer, smaller view: the absent names print as nothing, and no value from the
    // previous call may linger.
    EXPECT_EQ(renderer_.render("page.html", {{"title", "T"}}),
              "<title>T</title><header></header><main></main>"
              "<footer>v</footer>");
}

TEST_F(TemplateDirectory, AChangedFileIsReadAgain) {
    // This render makes the renderer read the old footer first; without it the later checks would
    // not show that a changed file replaces text already loaded.
    EXPECT_EQ(renderer_.render("footer.html", {{"version", "1"}}), "<footer>v1</footer>");
    util::atomic_write_file(dir_ / "footer.html", "<footer>version {{version}}</footer>");
    // A different modification time, even on a file system with coarse time stamps.
    set_modified(dir_ / "footer.html", 1);
    EXPECT_EQ(renderer_.render("footer.html", {{"version", "2"}}), "<footer>version 2</footer>");
    // The changed footer must also be picked up when it is reached as a partial of another page.
    EXPECT_EQ(renderer_.render("page.html", {{"version", "3"}}),
              "<title></title><header></header><main></main><footer>version 3</footer>");
}

TEST_F(TemplateDirectory, MissingOrOutsideTemplatesThrow) {
    testing::TempDir other;
    // The file really exists, so the absolute path below has to be refused for lying outside the
    // renderer's directory, not for being absent.
    util::atomic_write_file(other / "outside.html", "outside");
    EXPECT_THROW(renderer_.render("missing.html", Json::object()), std::runtime_error);
    EXPECT_THROW(renderer_.render("../" + other.path().filename().string() + "/outside.html", Json::object()),
                 std::runtime_error);
    EXPECT_THROW(renderer_.render((other / "outside.html").string(), Json::object()), std::runtime_error);
}

// A new modification time for every version, even on a file system with coarse time stamps.
void write_with_time(const std::filesystem::path& path, std::string_view text, long seconds) {
    util::atomic_write_file(path, text);
    // Has to follow the write, because writing the file gives it a current time that would replace
    // the chosen one.
    set_modified(path, seconds);
}

// A render converts only what the template reads; these are the cases where leaving a value out, or
// passing only its truth, could change what is printed.
TEST(TemplateKeysTest, RendersWhatAFullConversionRenders) {
    testing::TempDir dir;
    util::atomic_write_file(dir / "part.html", "<p>{{x}}{{#rows}}({{name}}){{/rows}}</p>");
    // A file whose name matches a section name. The case using it passes an empty view and still
    // expects the section's content, so the file alone makes the section true.
    util::atomic_write_file(dir / "box", "boxed");
    TemplateRenderer renderer{dir.path()};
    // The second row has no name, so looking it up inside the row falls back to the view: with
    // name "top" the output is [a][top].
    const Json rows = Json::array({{{"name", "a"}}, Json::object()});
    const struct {
        const char* name;
        const char* text;
        Json view;
        const char* expected;
    } cases[] = {
        {"NameOfARowFoundInTheView",
         "{{#rows}}[{{name}}]{{/rows}}",
         {{"rows", rows}, {"name", "top"}},
         "[a][top]"},
        {"InvertedOverAList", "{{^rows}}none{{/rows}}|{{rows}}", {{"rows", rows}}, "|"},
        {"InvertedOverAnEmptyList", "{{^rows}}none{{/rows}}", {{"rows", Json::array()}}, "none"},
        {"InvertedOverAnEmptyObject", "{{^o}}none{{/o}}", {{"o", Json::object()}}, ""},
        {"TextInsideAFalseInvertedSection",
         "{{^off}}{{#on}}{{t}}{{/on}}{{/off}}",
         {{"off", false}, {"on", true}, {"t", "x"}},
         "x"},
        {"DottedSection",
         "{{#a.b}}yes{{a.b.c}}{{/a.b}}{{#a.z}}no{{/a.z}}",
         {{"a", {{"b", {{"c", "!"}}}}}},
         "yes!"},
        {"PartialInATrueSection",
         "{{#on}}{{> part.html}}{{/on}}",
         {{"on", true}, {"x", "X"}, {"rows", rows}, {"name", "n"}},
         "<p>X(a)(n)</p>"},
        {"PartialInAFalseSection",
         "{{#off}}{{> part.html}}{{/off}}[{{x}}]",
         {{"off", ""}, {"x", "X"}},
         "[X]"},
        {"PartialInsideAListSection",
         "{{#items}}{{> part.html}}{{/items}}",
         {{"items", Json::array({{{"x", "1"}}, {{"x", "2"}}})}, {"rows", Json::array()}},
         "<p>1</p><p>2</p>"},
        {"PartialFromTheView", "{{> inline}}", {{"inline", "hi {{who}}"}, {"who", "there"}}, "hi there"},
        {"SectionNamedLikeAPartialFile", "{{#box}}in{{/box}}", Json::object(), "in"},
        {"OtherDelimiters", "{{=<% %>=}}<%x%><%#rows%>.<%/rows%>", {{"x", "X"}, {"rows", rows}}, "X.."},
    };
    // Incremented before use, so the first version of page.html gets time 2, the next 3, and so
    // on. One renderer serves all cases, and a repeated time could let it reuse the previous
    // template.
    long seconds = 1;
    for (const auto& [name, text, view, expected] : cases) {
        write_with_time(dir / "page.html", text, ++seconds);
        EXPECT_EQ(renderer.render("page.html", view), expected) << name;
    }
}

// Expects kFull for names opened as a section or read through a dotted path, and kTest for names
// only printed or used in an inverted section. Only sections at the top level of the shell are
// decided by the view: flashes vanishes with its message when absent, whereas groups, nested under
// active_list, is listed although the view lacks it.
TEST(TemplateKeysTest, FalseTopLevelSectionsAndWhatTheyReachAreLeftOut) {
    testing::TempDir dir;
    util::atomic_write_file(dir / "shell.html",
                            "{{title}}{{#flashes}}{{message}}{{/flashes}}"
                            "{{#active_list}}{{> list.html}}{{/active_list}}"
                            "{{#active_logs}}{{> logs.html}}{{/active_logs}}");
    util::atomic_write_file(dir / "list.html", "{{^rows}}empty{{/rows}}{{#groups}}{{.}}{{/groups}}{{table}}");
    // The dotted rows.length is reported under its first part, so the logs page needs rows as
    // kFull where the list page has it as kTest.
    util::atomic_write_file(dir / "logs.html", "{{#logs}}{{text}}{{/logs}}{{rows.length}}");
    TemplateRenderer renderer{dir.path()};
    using Keys = std::map<std::string, KeyUse, std::less<>>;
    const struct {
        const char* name;
        Json view;
        Keys expected;
    } cases[] = {
        {"ListPage",
         {{"active_list", true}, {"rows", Json::array({1})}, {"flashes", Json::array({{{"message", "m"}}})}},
         {{"title", KeyUse::kTest},
          {"flashes", KeyUse::kFull},
          {"message", KeyUse::kTest},
          {"active_list", KeyUse::kFull},
          {"rows", KeyUse::kTest},
          {"groups", KeyUse::kFull},
          {"table", KeyUse::kTest}}},
        {"LogsPage",
         {{"active_logs", true}},
         {{"title", KeyUse::kTest},
          {"active_logs", KeyUse::kFull},
          {"logs", KeyUse::kFull},
          {"text", KeyUse::kTest},
          {"rows", KeyUse::kFull}}},
        {"NoPage", {{"active_list", ""}, {"active_logs", nullptr}}, {{"title", KeyUse::kTest}}},
    };
    for (const auto& [name, view, expected] : cases) {
        const TemplateKeys keys = renderer.used_keys("shell.html", view);
        EXPECT_FALSE(keys.all) << name;
        EXPECT_EQ(keys.keys, expected) << name;
    }
    // Once a reached template changes its delimiters, the result is expected to ask for the whole
    // view through the all flag instead of listing names.
    write_with_time(dir / "logs.html", "{{=| |=}}|text|", 1);
    EXPECT_TRUE(renderer.used_keys("shell.html", {{"active_logs", true}}).all);
    // With only active_list true, logs.html is not reached, so its delimiter change must not
    // affect the result.
    EXPECT_FALSE(renderer.used_keys("shell.html", {{"active_list", true}}).all);
}

}  // namespace
}  // namespace halvorn::web

namespace halvorn::web {
namespace {

TEST(ScriptJsonTest, NothingInTheDataCanCloseTheScriptElement) {
    // The lone byte E9 is not valid UTF-8, and a default nlohmann dump would throw on it.
    const nlohmann::ordered_json value = {{"name", "</script><!-- a & b -->"}, {"bad", "caf\xE9"}, {"n", 3}};
    const std::string text = script_json(value);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    // Parsing back shows that the characters missing from the text were written as JSON escapes
    // and not lost.
    const auto back = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(back["name"], "</script><!-- a & b -->");
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing in for the one
    // invalid byte.
    EXPECT_EQ(back["bad"], "caf\xEF\xBF\xBD");
    EXPECT_EQ(back["n"], 3);
}

}  // namespace
}  // namespace halvorn::web
