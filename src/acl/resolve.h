// Resolution of capabilities into the access table: every granted reference
// is expanded to permissions (sets recursively, each permission once per
// capability), commands become grants under their full names, scope-only
// permissions feed their plugin's global scope. Pure function of its inputs;
// any thread may call it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "acl/model.h"
#include "common/result.h"

namespace qvl::acl {

// The key of a manifest that would guard the program's own commands (the
// built-in table has none; those commands then bypass the access check).
inline constexpr std::string_view kAppManifestKey = "__app__";

// "plugin:" + plugin + "|" + command, the plugin being the manifest key
// without a leading "core:"; a command of the program's own manifest keeps
// its bare name.
std::string full_command_name(std::string_view manifest_key, std::string_view command);

// The plugin a manifest key stands for: the key without a leading "core:".
std::string_view plugin_of_manifest(std::string_view manifest_key);

// Fails when a reference names a manifest, permission or set that does not
// exist, or when sets refer to each other in a cycle; nothing is returned then.
Result<AccessTable> resolve_access_table(const ManifestTable& manifests,
                                         std::span<const Capability> capabilities);

}  // namespace qvl::acl
