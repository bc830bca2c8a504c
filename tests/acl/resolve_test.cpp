// Resolution of capabilities on small hand-made manifests: the paths the
// shipped list does not take (denials, command scopes, duplicates, bad
// references) must still come out right.
#include <gtest/gtest.h>

#include <vector>

#include "acl/acl.h"
#include "acl/resolve.h"

namespace qvl::acl {
namespace {

// Makes a permission that allows a single command. The fields not named here keep their defaults,
// so the permission has no denials and no scopes until a test adds them.
PermissionDef allow(std::string id, std::string command) {
  return PermissionDef{.identifier = std::move(id), .allowed_commands = {std::move(command)}};
}

// The counterpart that fills only the denied list, so granting it can take a command away but not
// give one.
PermissionDef deny(std::string id, std::string command) {
  return PermissionDef{.identifier = std::move(id), .denied_commands = {std::move(command)}};
}

// Files the permission under its own identifier. Reading the identifier beside std::move is in
// order: std::move is only a cast, and the map's pair builds its key before the permission is
// moved into the value.
void add(PluginManifest& manifest, PermissionDef permission) {
  manifest.permissions.emplace(permission.identifier, std::move(permission));
}

// "core:widget" with commands poke and prod, and "gadget" with a scoped
// command and a scope-only permission; "core" gathers the widget default.
ManifestTable fixture_manifests() {
  PluginManifest widget{.key = "core:widget"};
  // References without a prefix are looked up in the manifest that holds them, so "allow-poke"
  // here means "core:widget:allow-poke".
  widget.default_set = {"default", "", {"allow-poke", "allow-prod"}};
  add(widget, allow("allow-poke", "poke"));
  add(widget, allow("allow-prod", "prod"));
  // Defined but left out of the default set, so prod is denied only when a test grants
  // "core:widget:deny-prod" by name.
  add(widget, deny("deny-prod", "prod"));

  PluginManifest gadget{.key = "gadget"};
  gadget.default_set = {"default", "", {"allow-spin"}};
  PermissionDef spin = allow("allow-spin", "spin");
  // A scope on a permission that also names a command belongs to that command's grant.
  spin.scope_allow = std::vector<Json>{Json{{"path", "/tmp/*"}}};
  add(gadget, std::move(spin));
  // Names no command, so its allow and deny entries become the scope of the whole gadget plugin.
  PermissionDef roots{.identifier = "roots"};
  roots.scope_allow = std::vector<Json>{Json{{"path", "/a"}}};
  roots.scope_deny = std::vector<Json>{Json{{"path", "/a/secret"}}};
  add(gadget, std::move(roots));

  PluginManifest core{.key = "core"};
  // A prefixed reference reaches into another manifest. This gives the nested step from
  // "core:default" to "core:widget:default" and on to the two allow permissions.
  core.default_set = {"default", "", {"core:widget:default"}};
  return {{"core", core}, {"core:widget", widget}, {"gadget", gadget}};
}

// Mirrors the shipped capability in binding to window "main" and the local page, so that only the
// granted references vary between tests.
Capability capability_granting(std::vector<std::string> granted) {
  return Capability{.window_patterns = {"main"},
                    .context = GrantContext::local_page(),
                    .granted = std::move(granted)};
}

// Takes the manifests by value with the fixture as default, so a test can pass its own altered
// table without affecting the others.
Result<AccessTable> resolve(std::vector<std::string> granted, ManifestTable manifests = fixture_manifests()) {
  std::vector<Capability> capabilities{capability_granting(std::move(granted))};
  return resolve_access_table(manifests, capabilities);
}

// poke is reached three ways, through "core:default", by its own name and through
// "core:widget:default", and prod two ways. Each must still end with a single grant.
TEST(Resolve, NestedSetsExpandAndAReachedTwicePermissionGrantsOnce) {
  auto table = resolve({"core:default", "core:widget:allow-poke", "core:widget:default"});
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->allowed_commands.size(), 2u);
  EXPECT_EQ(table->allowed_commands.at("plugin:widget|poke").size(), 1u);
  EXPECT_EQ(table->allowed_commands.at("plugin:widget|prod").size(), 1u);
}

// "core:default" allows prod while the second reference denies it. The denial has to win, and it
// must touch only prod, so poke is checked with the same caller.
TEST(Resolve, ADeniedCommandIsRefusedEvenWhenAlsoAllowed) {
  auto table = resolve({"core:default", "core:widget:deny-prod"});
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(table->denied_commands.contains("plugin:widget|prod"));
  Caller main_window{.window_label = "main", .webview_label = "main"};
  EXPECT_EQ(check_access(*table, "plugin:widget|prod", main_window).verdict, Verdict::Refused);
  EXPECT_EQ(check_access(*table, "plugin:widget|poke", main_window).verdict, Verdict::Allowed);
}

// Follows both kinds of scope from the manifest through the table to the decision that
// check_access returns.
TEST(Resolve, ScopesGoToTheCommandOrToThePlugin) {
  auto table = resolve({"gadget:default", "gadget:roots"});
  ASSERT_TRUE(table) << table.error();
  const auto& grants = table->allowed_commands.at("plugin:gadget|spin");
  ASSERT_EQ(grants.size(), 1u);
  // Must hold before the id is dereferenced. The grant stores only this id, and the entries
  // themselves are kept in command_scopes.
  ASSERT_TRUE(grants[0].scope_id.has_value());
  EXPECT_EQ(Json(table->command_scopes.at(*grants[0].scope_id).allow),
            Json::parse(R"([{"path":"/tmp/*"}])"));
  const ScopeEntries& global = table->global_scopes.at("gadget");
  EXPECT_EQ(Json(global.allow), Json::parse(R"([{"path":"/a"}])"));
  EXPECT_EQ(Json(global.deny), Json::parse(R"([{"path":"/a/secret"}])"));

  AccessDecision decision = check_access(*table, "plugin:gadget|spin", {.window_label = "main"});
  ASSERT_EQ(decision.verdict, Verdict::Allowed);
  ASSERT_EQ(decision.command_scopes.size(), 1u);
  // The decision hands over the plugin-wide scope beside the command's own, so the caller gets
  // both from one check.
  EXPECT_EQ(decision.global_scope, global);
}

// Each error must contain the part of the reference that was wrong. The last case shows that a
// bare "default" has no meaning in a capability, because there is no enclosing manifest to look it
// up in.
TEST(Resolve, BadReferencesFailWithTheirName) {
  struct Case {
    const char* name;
    std::vector<std::string> granted;
    const char* error_part;
  };
  const Case cases[] = {
      {"unknown manifest", {"nothing:default"}, "nothing"},
      {"unknown permission", {"gadget:allow-fly"}, "allow-fly"},
      {"bare reference outside a manifest", {"default"}, "manifest"},
  };
  for (const Case& c : cases) {
    auto table = resolve(c.granted);
    ASSERT_FALSE(table) << c.name;
    EXPECT_NE(table.error().find(c.error_part), std::string::npos) << c.name << ": " << table.error();
  }
}

TEST(Resolve, SetsThatReferToEachOtherFailInsteadOfLooping) {
  ManifestTable manifests = fixture_manifests();
  // Closes a circle: "core:default" leads to "core:widget:default", which now leads back to
  // "core:default".
  manifests.at("core:widget").default_set.references.push_back("core:default");
  auto table = resolve({"core:default"}, manifests);
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().find("refers back"), std::string::npos) << table.error();
}

TEST(Resolve, AManifestForTheProgramsOwnCommandsChecksThemToo) {
  ManifestTable manifests = fixture_manifests();
  PluginManifest own{.key = std::string(kAppManifestKey)};
  own.default_set = {"default", "", {"allow-patch"}};
  add(own, allow("allow-patch", "patch"));
  manifests.emplace(own.key, own);
  auto table = resolve({"__app__:default"}, manifests);
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(table->has_app_manifest);
  // A program command named in the manifest gets its own verdict, ProgramCommand and not Allowed.
  // Once such a manifest exists, a program command it does not name is refused, as "load_database"
  // shows.
  EXPECT_EQ(check_access(*table, "patch", {.window_label = "main"}).verdict, Verdict::ProgramCommand);
  EXPECT_EQ(check_access(*table, "load_database", {.window_label = "main"}).verdict,
            Verdict::Refused);
}

}  // namespace
}  // namespace qvl::acl
