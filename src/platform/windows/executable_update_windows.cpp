// The Windows side of replacing the launcher: the update package is the
// NSIS installer of the new release, not the executable. It is written to a
// folder of its own under the user's temporary folder and started detached,
// for an unattended update:
//   "<temp>\qvl-update-<n>\QuorvaleSetup.exe" /S /UPDATE /D=<launcher folder>
// /S runs NSIS silently, /D names the folder to install into (NSIS takes it
// last and unquoted), and /UPDATE tells the installer script to wait until
// this launcher has exited, replace its files and start it again with
// ShellExecute. The caller then ends this process with exit code 0 through
// the application handle, so the installer can overwrite the executable.
#include <windows.h>

#include <algorithm>

#include <string>

#include "common/text.h"
#include "platform/executable_update.h"

namespace qvl::platform {

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kInstallerName[] = L"QuorvaleSetup.exe";

std::string last_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

Result<fs::path> private_temporary_folder() {
  wchar_t base[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return fail("cannot find the temporary folder: " + last_error_text());
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    fs::path folder = fs::path(base) / (L"qvl-update-" + std::to_wstring(::GetTickCount64() + attempt));
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return fail("cannot create a folder for the installer: " + last_error_text());
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot create " + path.string() + ": " + last_error_text());
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    ok = ::WriteFile(file, bytes.data(), chunk, &written, nullptr) && written > 0;
    bytes.remove_prefix(written);
  }
  ok = ok && ::FlushFileBuffers(file);
  std::string error = ok ? "" : last_error_text();
  ::CloseHandle(file);
  if (!ok) {
    ::DeleteFileW(path.c_str());
    return fail("cannot write " + path.string() + ": " + error);
  }
  return success();
}

// One argument as CommandLineToArgvW reads it back: quoted when needed, with
// backslashes doubled only where they precede a quote.
std::wstring quote_windows_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

}  // namespace

std::string_view update_target() { return "windows"; }

std::string_view update_arch() {
#if defined(_M_X64) || defined(__x86_64__)
  return "x86_64";
#elif defined(_M_ARM64)
  return "aarch64";
#else
#error "name this processor architecture as the update feed does"
#endif
}

// Writing the launcher's folder is the installer's work here, and the
// installer reports its own failures; nothing is checked beforehand.
Result<void> check_install_writable(const fs::path&) { return success(); }

// The installer is a program of its own kind; what it installs is its
// business, so nothing is checked of it here.
Result<void> check_runnable_here(std::string_view) { return success(); }

// The installer, written to its own folder, until it is started.
struct StagedPackage::Parts {
  fs::path executable;
  fs::path folder;
  fs::path installer;
  bool started = false;
  ~Parts() {
    if (started || installer.empty()) return;
    ::DeleteFileW(installer.c_str());
    ::RemoveDirectoryW(folder.c_str());
  }
};

StagedPackage::StagedPackage(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StagedPackage::StagedPackage(StagedPackage&&) noexcept = default;
StagedPackage& StagedPackage::operator=(StagedPackage&&) noexcept = default;
StagedPackage::~StagedPackage() = default;

// An installer cannot be tried without installing.
std::optional<fs::path> StagedPackage::launcher_build() const { return std::nullopt; }

Result<StagedPackage> stage_update_package(const fs::path& executable, std::string_view package) {
  auto folder = private_temporary_folder();
  if (!folder) return std::move(folder).take_error();
  auto parts = std::make_unique<StagedPackage::Parts>();
  parts->executable = executable;
  parts->folder = *folder;
  fs::path installer = *folder / kInstallerName;
  if (auto written = write_new_file(installer, package); !written) {
    ::RemoveDirectoryW(folder->c_str());
    return std::move(written).take_error();
  }
  parts->installer = installer;
  return StagedPackage(std::move(parts));
}

// The installer starts the launcher again itself, so `version` reaches no
// restart here.
Result<PackageInstall> install_staged_package(StagedPackage staged, std::string_view) {
  StagedPackage::Parts& parts = *staged.parts_;
  std::wstring command =
      L"\"" + parts.installer.wstring() + L"\" /S /UPDATE /D=" + parts.executable.parent_path().wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(parts.installer.c_str(), command.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, parts.folder.c_str(), &startup,
                        &process)) {
    return fail("cannot start the installer " + parts.installer.string() + ": " + last_error_text());
  }
  parts.started = true;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return PackageInstall::InstallerStarted;
}

// The installer writes no temporary file beside the executable; the folders
// under the temporary folder are the system's to clean.
void remove_leftover_update_files(const fs::path&) {}

// Not used by updates on Windows (the installer starts the launcher again),
// but kept equal in meaning: the new process starts, then this one ends.
Result<void> restart_executable(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::wstring command = L"\"" + executable.wstring() + L"\"";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    command += L" " + quote_windows_argument(fs::path(arguments[i]).wstring());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return fail("cannot start " + executable.string() + ": " + last_error_text());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ::ExitProcess(0);
}

}  // namespace qvl::platform
