// The names the patcher itself keeps in an edition directory: the game
// database, the files SQLite keeps beside it, the marker of an unfinished run
// and the folder of downloaded bundles. The database opens them, the patch
// job writes them, and no manifest file may take one of their names.
// Constants only; any thread.
#pragma once

namespace qvl {

inline constexpr const char* kGameDbFileName = "game.db";

// SQLite's own files beside game.db: its log, its shared memory and the
// journal it writes while it creates the tables.
inline constexpr const char* kGameDbCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

inline constexpr const char* kIncompletePatchMarkerName = ".qvl_patch_incomplete";

inline constexpr const char* kBundlesDirName = ".bundles";

}  // namespace qvl
