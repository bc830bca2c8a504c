// slow_link_bench: a fresh install over a slow link. A loopback server hands
// out one packed edition through a single shared budget of bytes per second
// (all connections together, as one home link carries the six parallel
// bundle transfers), and the real patch job, with the launcher's own time
// limits, installs it. Prints the job's lines, then whether it completed
// and how long it took.
// A benchmark, run by hand (a few minutes at the defaults), not a test.
//
//   slow_link_bench [--rate-kib N] [--size-mib N] [--bundle-mib N] [--keep]
//
// Defaults: 1024 KiB/s, an edition of 144 MiB of random (incompressible)
// bytes in 24 MiB bundles: with six transfers sharing the link each bundle
// takes over two minutes, longer than any whole-transfer limit of that size.
#include <httplib.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_data_dir.h"
#include "app/memory_app.h"
#include "game_state/game_state.h"
#include "patcher/patch_job.h"
#include "support/packer/packer.h"
#include "support/packer/tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPieceBytes = 16 * 1024;

struct Options {
  std::uint64_t rate_kib = 1024;
  std::uint64_t size_mib = 144;
  std::uint64_t bundle_mib = 24;
  bool keep = false;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto number = [&](std::uint64_t& into) {
      if (i + 1 >= argc) return false;
      into = std::strtoull(argv[++i], nullptr, 10);
      return into > 0;
    };
    if (argument == "--keep") {
      options.keep = true;
    } else if (argument == "--rate-kib" ? !number(options.rate_kib)
               : argument == "--size-mib" ? !number(options.size_mib)
               : argument == "--bundle-mib" ? !number(options.bundle_mib)
                                            : true) {
      return false;
    }
  }
  return true;
}

// One budget of bytes per second shared by every connection: each piece
// waits for its turn on the link, as bytes queue on a real one.
class SharedLink {
 public:
  explicit SharedLink(std::uint64_t bytes_per_second) : bytes_per_second_(bytes_per_second) {}

  void pass(std::size_t bytes) {
    Clock::time_point due;
    {
      std::lock_guard lock(mutex_);
      next_free_ = std::max(next_free_, Clock::now());
      next_free_ += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(bytes_per_second_)));
      due = next_free_;
    }
    std::this_thread::sleep_until(due);
  }

 private:
  const std::uint64_t bytes_per_second_;
  std::mutex mutex_;
  Clock::time_point next_free_ = Clock::now();
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void serve_through(httplib::Server& server, const fs::path& pack, SharedLink& link) {
  server.Get("/manifest.json", [pack](const httplib::Request&, httplib::Response& res) {
    res.set_content(read_file(pack / "manifest.json"), "application/json");
  });
  server.Get(R"(/chunks/([0-9a-f]+)\.bin)", [pack, &link](const httplib::Request& req, httplib::Response& res) {
    auto body = std::make_shared<std::string>(read_file(pack / "chunks" / (req.matches[1].str() + ".bin")));
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, &link](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t piece = std::min(length, kPieceBytes);
                               link.pass(piece);
                               return sink.write(body->data() + offset, piece);
                             });
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: slow_link_bench [--rate-kib N] [--size-mib N] [--bundle-mib N] [--keep]\n");
    return 2;
  }
  char pattern[] = "/tmp/qvl_slow_link_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;

  qvl::packer::TreeOptions tree;
  tree.large = {static_cast<std::uint32_t>(options.size_mib / 16), 16u << 20, 16u << 20};
  tree.medium = {0, 0, 0};
  tree.small = {0, 0, 0};
  tree.empty_files = 0;
  tree.compressible_fraction = 0.0;
  qvl::packer::PackOptions pack;
  pack.bundle_size = options.bundle_mib << 20;
  auto generated = qvl::packer::generate_tree(work / "source", tree);
  auto packed = generated ? qvl::packer::pack_directory(work / "source", work / "pack", pack)
                          : qvl::Result<qvl::packer::PackReport>(qvl::fail(generated.error()));
  if (!packed) {
    std::fprintf(stderr, "cannot make the edition: %s\n", packed.error().c_str());
    return 1;
  }

  SharedLink link(options.rate_kib * 1024);
  httplib::Server server;
  serve_through(server, work / "pack", link);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  fs::create_directories(work / "appdata");  // launcher.db's folder, as start-up makes it
  qvl::set_app_data_dir(work / "appdata");
  auto app = std::make_shared<qvl::MemoryApp>(work / "launcher" / "qvl_launcher", work / "appdata");
  // Upper-case scheme: taken as given, so the loopback server is reached over plain HTTP.
  const std::string base = fmt::format("HTTP://127.0.0.1:{}", port);
  const auto started = Clock::now();
  qvl::run_patch_job(qvl::PatchJob{app, work / "launcher" / "bench", "bench", "1.0.0", base + "/manifest.json",
                                   base + "/chunks", false});
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  server.stop();
  listener.join();
  auto state = qvl::current_game_state();
  const bool done = !app->events_named(qvl::kPatchingDone).empty();
  const double mib = static_cast<double>(packed->bundle_bytes) / (1 << 20);
  fmt::print("\nedition: {:.1f} MiB in {} bundles; link: {} KiB/s shared by every connection\n", mib,
             packed->bundles, options.rate_kib);
  fmt::print("install {} in {:.1f} s ({:.0f} KiB/s); final state: {}\n", done ? "completed" : "FAILED", seconds,
             mib * 1024 / seconds, state ? qvl::to_json(*state).dump() : "none");
  if (options.keep) {
    fmt::print("kept {}\n", work.string());
  } else {
    fs::remove_all(work);
  }
  return done ? 0 : 1;
}
