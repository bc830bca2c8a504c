// The per-invocation check against the shipped table, and the link opener's
// URL scope.
#include <gtest/gtest.h>

#include "acl/acl.h"

namespace qvl::acl {
namespace {

// One invocation, given by command name, window label, webview label and whether the page is
// local, with the verdict it must get.
struct AccessCase {
  const char* command;
  const char* window;
  const char* webview;
  bool local;
  Verdict expected;
};

// Several refused rows repeat a granted command with a small change, such as a trailing space, a
// capital in the window label or a remote origin, so that a looser comparison would turn them into
// failures. A new grant in the shipped table has to move its row to the allowed group.
const AccessCase kAccessCases[] = {
    // what the page relies on
    {"plugin:event|listen", "main", "main", true, Verdict::Allowed},
    {"plugin:event|unlisten", "main", "main", true, Verdict::Allowed},
    {"plugin:opener|open_url", "main", "main", true, Verdict::Allowed},
    {"plugin:process|exit", "main", "main", true, Verdict::Allowed},
    {"plugin:app|version", "main", "main", true, Verdict::Allowed},
    {"plugin:window|title", "main", "main", true, Verdict::Allowed},
    // in a manifest but granted by no set
    {"plugin:process|restart", "main", "main", true, Verdict::Refused},
    {"plugin:updater|check", "main", "main", true, Verdict::Refused},
    {"plugin:updater|download", "main", "main", true, Verdict::Refused},
    {"plugin:updater|install", "main", "main", true, Verdict::Refused},
    {"plugin:updater|download_and_install", "main", "main", true, Verdict::Refused},
    {"plugin:opener|open_path", "main", "main", true, Verdict::Refused},
    {"plugin:window|set_title", "main", "main", true, Verdict::Refused},
    {"plugin:window|close", "main", "main", true, Verdict::Refused},
    {"plugin:window|show", "main", "main", true, Verdict::Refused},
    {"plugin:webview|print", "main", "main", true, Verdict::Refused},
    {"plugin:app|app_hide", "main", "main", true, Verdict::Refused},
    // names no manifest holds, or that only look like a granted one
    {"plugin:fs|read_file", "main", "main", true, Verdict::Refused},
    {"plugin:core:event|listen", "main", "main", true, Verdict::Refused},
    {"plugin:event|listen ", "main", "main", true, Verdict::Refused},
    {"plugin:event", "main", "main", true, Verdict::Refused},
    {"plugin:", "main", "main", true, Verdict::Refused},
    // the wrong caller
    {"plugin:event|listen", "other", "other", true, Verdict::Refused},
    {"plugin:event|listen", "main2", "main", true, Verdict::Refused},
    {"plugin:event|listen", "Main", "main", true, Verdict::Refused},
    {"plugin:event|listen", "", "main", true, Verdict::Refused},
    {"plugin:event|listen", "main", "main", false, Verdict::Refused},
    {"plugin:process|exit", "main", "main", false, Verdict::Refused},
    // the program's own commands are not the table's business
    {"patch", "main", "main", true, Verdict::ProgramCommand},
    {"load_database", "other", "other", false, Verdict::ProgramCommand},
    {"restart", "main", "main", true, Verdict::ProgramCommand},
};

TEST(AccessCheck, DecidesEachInvocationByNameCallerAndOrigin) {
  for (const AccessCase& c : kAccessCases) {
    // Names the row in every failure message of this pass, since the expectations below are the
    // same for all rows.
    SCOPED_TRACE(testing::Message() << c.command << " from " << c.window << "/" << c.webview
                                    << (c.local ? " local" : " remote"));
    AccessDecision decision = check_access(c.command, c.window, c.webview, c.local);
    EXPECT_EQ(decision.verdict, c.expected);
    // Ties the other fields of the decision to the verdict. A ProgramCommand takes the else
    // branch, so allowed() must be true for it as well, not just for Verdict::Allowed.
    if (c.expected == Verdict::Refused) {
      // The name is quoted unchanged: the row with a trailing space expects two spaces before
      // "not".
      EXPECT_EQ(decision.refusal, std::string("Command ") + c.command + " not allowed by ACL");
      EXPECT_TRUE(decision.grants.empty());
      EXPECT_FALSE(decision.allowed());
    } else {
      EXPECT_TRUE(decision.refusal.empty());
      EXPECT_TRUE(decision.allowed());
    }
  }
}

// Window and webview labels are the ones that pass for a local page, so the refusal can come only
// from the origin. The URLs include a loopback one and an empty one, to show that neither is taken
// for local.
TEST(AccessCheck, ARemotePageMatchesNoGrantWhateverItsUrl) {
  for (const char* url : {"https://quorvale.com/", "http://localhost/", ""}) {
    Caller remote{.window_label = "main", .webview_label = "main", .local_origin = false,
                  .remote_url = url};
    EXPECT_EQ(check_access(access_table(), "plugin:event|listen", remote).verdict,
              Verdict::Refused)
        << url;
  }
}

// Compares a plugin that has a scope with one that has none. The empty scope of the exit command
// shows that the opener's entries stay with their own plugin.
TEST(AccessCheck, AllowedCommandsCarryTheirGrantAndTheirPluginsScope) {
  AccessDecision open_url = check_access("plugin:opener|open_url", "main", "main", true);
  ASSERT_EQ(open_url.verdict, Verdict::Allowed);
  // An ASSERT, because the next line reads grants[0], which must not happen on an empty list.
  ASSERT_EQ(open_url.grants.size(), 1u);
  EXPECT_EQ(open_url.grants[0].window_patterns, std::vector<std::string>{"main"});
  EXPECT_TRUE(open_url.command_scopes.empty());
  // The opener's entries arrive as the plugin's global scope, not as command scopes. The count is
  // that of the shipped table, so adding or removing an entry there means changing it here.
  EXPECT_EQ(open_url.global_scope.allow.size(), 4u);

  AccessDecision exit = check_access("plugin:process|exit", "main", "main", true);
  ASSERT_EQ(exit.verdict, Verdict::Allowed);
  EXPECT_TRUE(exit.global_scope.allow.empty());
  EXPECT_TRUE(exit.global_scope.deny.empty());
}

// The split is at the first bar after the prefix, so "plugin:a|b|c" gives plugin "a" and command
// "b|c". An empty part on either side, a missing bar or a capital in the prefix gives no value at
// all.
TEST(PluginCommandName, SplitsIntoPluginAndCommand) {
  struct Case {
    const char* name;
    const char* plugin;  // nullptr: not a plugin command
    const char* command;
  };
  const Case cases[] = {
      {"plugin:event|listen", "event", "listen"},
      {"plugin:opener|open_url", "opener", "open_url"},
      {"plugin:a|b|c", "a", "b|c"},
      {"plugin:event|", nullptr, nullptr},
      {"plugin:|listen", nullptr, nullptr},
      {"plugin:event", nullptr, nullptr},
      {"patch", nullptr, nullptr},
      {"Plugin:event|listen", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_plugin_command(c.name);
    // Stops the test on a mismatch, so below this line a parsed name has a non-null plugin and
    // command to compare with.
    ASSERT_EQ(parsed.has_value(), c.plugin != nullptr) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->plugin, c.plugin) << c.name;
    EXPECT_EQ(parsed->command, c.command) << c.name;
  }
}

// The pattern must cover the whole label: "m*n" takes "mountain" with the star as "ountai", but
// leaves the last "s" of "mountains" over. A star may stand for nothing, while a question mark
// needs exactly one character, so "ma?n" refuses "man". In "aXbYbZc" the text between "a" and "c"
// holds two places for the middle "b", and either one gives a match.
TEST(LabelPattern, MatchesAsAGlob) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"main", "mai", false},
      {"main", "", false},     {"*", "", true},          {"*", "anything", true},
      {"ma?n", "main", true},  {"ma?n", "man", false},   {"m*n", "mountain", true},
      {"m*n", "mountains", false}, {"a*b*c", "aXbYbZc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

// Patterns are held against the URL from its first character, so a leading space or an extra
// letter before "https" is refused, as is a scheme name without its colon. The check looks at the
// text alone and opens nothing.
TEST(OpenerScope, OpensOnlyUrlsThatBeginWithAnAllowedScheme) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://quorvale.com/news/1?id=2&x=*", true},
      {"http://quorvale.com", true},
      {"mailto:support@quorvale.com", true},
      {"tel:+4912345", true},
      {"https://", true},  // "*" also stands for an empty run
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"HTTP://quorvale.com", false},  // patterns compare letter case exactly
      {"Https://quorvale.com", false},
      {"ftp://quorvale.com", false},
      {" https://quorvale.com", false},
      {"http:/quorvale.com", false},
      {"mailto", false},
      {"xhttps://quorvale.com", false},
  };
  for (const Case& c : cases) {
    Result<void> decision = check_open_url(c.url);
    EXPECT_EQ(decision.ok(), c.allowed) << '"' << c.url << '"';
    // The expectation above does not stop the test, so this also asks for a failed result before
    // reading its error.
    if (!c.allowed && !decision.ok()) {
      // The URL follows without quotes, so for the empty URL the expected message ends in a space.
      EXPECT_EQ(decision.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

// The second URL matches both lists and must be refused, while the first matches the allow entry
// alone. Passing a scope replaces the shipped one, which keeps this test independent of the table.
TEST(OpenerScope, ADenyEntryOverridesAnAllowEntry) {
  ScopeEntries scope{.allow = {Json{{"url", "https://*"}}},
                     .deny = {Json{{"url", "https://evil.example/*"}}}};
  EXPECT_TRUE(check_open_url("https://quorvale.com/", scope).ok());
  EXPECT_FALSE(check_open_url("https://evil.example/x", scope).ok());
  // Entries without a text "url" allow nothing.
  ScopeEntries malformed{.allow = {Json{{"url", 5}}, Json("https://*"), Json{{"path", "*"}}}};
  // The entries are a number as "url", a bare text and an object without "url". The bare text
  // would match this URL if it were read as a pattern, so the refusal shows that it is not.
  EXPECT_FALSE(check_open_url("https://quorvale.com/", malformed).ok());
}

}  // namespace
}  // namespace qvl::acl
