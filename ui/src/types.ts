// The JSON shapes that cross between the page and the backend or the account
// service, written from their exact keys so that a wrong key fails to compile.

// launcher.db's saved settings, as load_database answers them.
export type LauncherSettings = {
  remember: boolean;
  username: string;
  token: string;
  current_game: string;
};

// One edition of the game as the account service lists it.
export type GameEntry = {
  slug: string;
  name: string;
  version: string;
  chunks_url: string;
  manifest_url: string;
};

export type DownloadProgress = {
  bytesCurrent: number;
  bytesTotal: number;
  bytesSaved: number;
  speed: number | null;
};

export type AssemblyProgress = {
  filesCurrent: number;
  filesTotal: number;
  bytesCurrent: number;
  bytesTotal: number;
};

export type ScanProgress =
  | { status: "FetchingManifest" }
  | { status: "ValidatingFiles"; files_checked: number; files_total: number }
  | { status: "PlanningWork" };

export type PatchPhase =
  | { phase: "Scanning"; progress: ScanProgress }
  | { phase: "Processing"; download: DownloadProgress; assembly: AssemblyProgress }
  | { phase: "Cancelling" };

// The backend's one game state, payload of "game_state_changed".
export type GameState =
  | { type: "NotInstalled" }
  | { type: "Ready"; data: { version: string } }
  | { type: "Patching"; data: { phase: PatchPhase } }
  | { type: "Error"; data: { message: string; can_retry: boolean } };

// Payload of "update_state".
export type UpdateState =
  | { status: "Checking" }
  | { status: "Available"; version: string }
  | { status: "Downloading"; progress: { downloaded: number; total: number | null } }
  | { status: "Ready" }
  | { status: "Error"; message: string }
  | { status: "NoUpdate" };

// The account service's reply to a sign-in.
export type LoginReply = {
  status: number;
  error?: string;
  token?: string;
};

// One edition in the account service's edition list, before it becomes a GameEntry.
export type GameVersion = {
  slug: string;
  version: string;
  chunks_url: string;
  manifest_url: string;
};

export type GameVersionsReply = {
  versions?: GameVersion[];
};
