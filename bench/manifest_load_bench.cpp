// Measures load_manifest on a generated manifest of about 100 MB (100,000
// files, 1,000,000 chunks) served from a loopback HTTP server, beside
// `jq -c . >/dev/null` on the same file, and prints speed and peak memory of
// each. Each side runs in a process of its own so its peak resident size is
// its own. Linux only: it forks and reads rusage directly.
//
//   manifest_load_bench [--files N] [--chunks-per-file K] [--keep PATH]
//   manifest_load_bench --parse PATH     (the JSON stage alone, for profiling)
//   manifest_load_bench --load URL       (one load_manifest, its lines and time; bench/run)
//   manifest_load_bench --generate PATH [--files N] [--chunks-per-file K]
//                                        (writes the manifest only; bench/run serves it)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "app/memory_app.h"
#include "manifest/manifest.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hex(std::mt19937_64& random, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digits), '0');
  std::uint64_t bits = random();
  for (int i = 0; i < digits; ++i) {
    if (i % 16 == 0 && i > 0) bits = random();
    text[static_cast<std::size_t>(i)] = kDigits[bits & 15];
    bits >>= 4;
  }
  return text;
}

// A manifest shaped like a real game's: files of K chunks of 64 KiB spread
// over bundles of about 1,000 chunks.
std::string generate_manifest(int files, int chunks_per_file) {
  std::mt19937_64 random(42);
  std::string text = "{\"version\":\"1.0.0\",\"manifest\":[";
  text.reserve(static_cast<std::size_t>(files) * chunks_per_file * 150);
  std::string bundle = hex(random, 16);
  std::uint64_t bundle_offset = 0;
  int chunks_in_bundle = 0;
  for (int f = 0; f < files; ++f) {
    if (f > 0) text += ',';
    text += fmt::format("{{\"path\":\"data/d{}/file_{}.pak\",\"file_hash\":\"{}\",\"chunks\":[", f % 97, f,
                        hex(random, 32));
    for (int c = 0; c < chunks_per_file; ++c) {
      if (chunks_in_bundle++ == 1000) {
        bundle = hex(random, 16);
        bundle_offset = 0;
        chunks_in_bundle = 1;
      }
      std::uint64_t packed = 20000 + random() % 40000;
      text += fmt::format(
          "{}{{\"offset\":{},\"length\":65536,\"crc\":\"{}\",\"bundle_offset\":{},\"length_in_bundle\":{},"
          "\"bundle_crc\":\"{}\"}}",
          c > 0 ? "," : "", static_cast<std::uint64_t>(c) * 65536, hex(random, 8), bundle_offset, packed, bundle);
      bundle_offset += packed;
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

struct ChildFigures {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs `argv` in a child with stdout sent to /dev/null when `quiet`; returns
// its wall time and peak resident size.
ChildFigures run_child(std::vector<std::string> argv, bool quiet) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ChildFigures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.peak_kib = usage.ru_maxrss;
  figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return figures;
}

int load_once(const std::string& url) {
  auto app = std::make_shared<qvl::MemoryApp>("/nonexistent/qvl_launcher", "/nonexistent/data");
  auto start = Clock::now();
  auto files = qvl::load_manifest(url, qvl::game_state_publisher(*app));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!files) {
    std::fprintf(stderr, "load failed: %s\n", files.error().c_str());
    return 1;
  }
  std::size_t chunks = 0;
  for (const auto& file : *files) chunks += file.chunks.size();
  std::printf("load_manifest alone: %.3f s, %zu files, %zu chunks\n", seconds, files->size(), chunks);
  return 0;
}

// The JSON stage alone, on a file already on disk (for profiling).
int parse_once(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto start = Clock::now();
  auto files = qvl::parse_manifest(text);
  if (!files) return std::fprintf(stderr, "parse failed: %s\n", files.error().c_str()), 1;
  std::printf("parse_manifest: %.3f s, %zu files\n", std::chrono::duration<double>(Clock::now() - start).count(),
              files->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return load_once(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--parse") == 0) return parse_once(argv[2]);
  int files = 100'000;
  int chunks_per_file = 10;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--chunks-per-file") == 0) chunks_per_file = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }

  if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) {
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
      if (std::strcmp(argv[i], "--chunks-per-file") == 0) chunks_per_file = std::atoi(argv[i + 1]);
    }
    std::string manifest = generate_manifest(files, chunks_per_file);
    std::ofstream(argv[2], std::ios::binary).write(manifest.data(), static_cast<std::streamsize>(manifest.size()));
    return 0;
  }

  auto generate_start = Clock::now();
  std::string manifest = generate_manifest(files, chunks_per_file);
  std::filesystem::path file = keep.empty() ? std::filesystem::temp_directory_path() /
                                                  fmt::format("qvl_manifest_bench_{}.json", getpid())
                                            : std::filesystem::path(keep);
  std::ofstream(file, std::ios::binary).write(manifest.data(), static_cast<std::streamsize>(manifest.size()));
  double megabytes = static_cast<double>(manifest.size()) / 1e6;
  std::printf("generated %s: %.1f MB, %d files, %d chunks in %.2f s\n", file.c_str(), megabytes, files,
              files * chunks_per_file, std::chrono::duration<double>(Clock::now() - generate_start).count());

  httplib::Server server;
  server.Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string url = fmt::format("http://127.0.0.1:{}/manifest.json", port);

  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ChildFigures ours = run_child({self, "--load", url}, false);
  ChildFigures jq = run_child({"jq", "-c", ".", file.string()}, true);
  server.stop();
  serving.join();
  if (keep.empty()) std::filesystem::remove(file);

  std::printf("\n%-34s %10s %10s %12s\n", "", "seconds", "MB/s", "peak MiB");
  std::printf("%-34s %10.3f %10.1f %12.1f%s\n", "load_manifest (loopback HTTP)", ours.seconds,
              megabytes / ours.seconds, ours.peak_kib / 1024.0, ours.ok ? "" : "  FAILED");
  std::printf("%-34s %10.3f %10.1f %12.1f%s\n", "jq -c . >/dev/null (from file)", jq.seconds, megabytes / jq.seconds,
              jq.peak_kib / 1024.0, jq.ok ? "" : "  FAILED");
  std::printf("speed ratio load_manifest / jq: %.1fx\n", jq.seconds / ours.seconds);
  return ours.ok && jq.ok ? 0 : 1;
}
