// Many existence tests of files that share folders, as planning makes one per
// manifest file. Each folder is listed once, the first time one of its files
// is asked about, and its files are answered from the listing's entry kinds:
// one directory read per folder instead of one name lookup per file. Entries
// whose kind the listing does not settle (links, file systems that give no
// kind) are tested one by one. Answers reflect each folder as it was when it
// was listed. One thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qvl::platform {

class FileKindProbe {
 public:
  // True when `path` exists and, following links, is not a directory. Any
  // error (absence, access denied, a loop of links) answers false.
  bool is_existing_non_directory(const std::string& path);

 private:
  enum class Kind : unsigned char { directory, non_directory, unsettled };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  using Listing = std::unordered_map<std::string, Kind, NameHash, std::equal_to<>>;
  static std::optional<Listing> list_folder(const std::string& folder);

  // The listing of each folder asked about; none for a folder that could
  // not be listed.
  std::unordered_map<std::string, std::optional<Listing>> folders_;
  const std::optional<Listing>* last_ = nullptr;
  std::string last_folder_;
};

}  // namespace qvl::platform
