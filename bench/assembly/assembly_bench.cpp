// What finishing an assembled file costs: written through the positioned
// writer, flushed, optionally forced to stable storage, closed and renamed
// over the previous file (the rename then optionally made durable by a sync
// of the folder), per file size. The difference between the Flush and Sync
// rows is the price of syncing before the rename, between the Sync and
// SyncFolder rows that of making the rename durable. Also the chunk decoder's
// throughput. Run in the folder to measure (the files go to the working
// directory): ./assembly_bench --benchmark_min_time=1s
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "patcher/assembly_chunk.h"
#include "platform/mapped_file.h"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 generator(42);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

enum class Durability { FlushOnly, SyncBeforeRename, SyncFolderAfterRename };

void finish_file(benchmark::State& state, Durability durability) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto bytes = random_bytes(size);
  const std::string tmp = "bench_file.bin.qvl_tmp";
  const std::string target = "bench_file.bin";
  auto here = qvl::platform::Directory::open(".");
  if (!here) {
    state.SkipWithError(here.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto writer = qvl::platform::PositionedWriter::create(*here, tmp);
    if (!writer) {
      state.SkipWithError(writer.error().c_str());
      return;
    }
    (void)(*writer)->set_length(size);
    // Chunks of 1 MiB, as the packer cuts them.
    for (std::size_t offset = 0; offset < size; offset += 1u << 20) {
      (void)(*writer)->seek(offset);
      (void)(*writer)->write({bytes.data() + offset, std::min<std::size_t>(1u << 20, size - offset)});
    }
    (void)(*writer)->flush();
    if (durability != Durability::FlushOnly) (void)(*writer)->sync_data();
    (void)(*writer)->close();
    (void)here->rename(tmp, target);
    if (durability == Durability::SyncFolderAfterRename) (void)here->sync();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::filesystem::remove(target);
}

void BM_FinishFileFlushOnly(benchmark::State& state) { finish_file(state, Durability::FlushOnly); }
void BM_FinishFileSyncBeforeRename(benchmark::State& state) { finish_file(state, Durability::SyncBeforeRename); }
void BM_FinishFileSyncFolderAfterRename(benchmark::State& state) {
  finish_file(state, Durability::SyncFolderAfterRename);
}

BENCHMARK(BM_FinishFileFlushOnly)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FinishFileSyncBeforeRename)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FinishFileSyncFolderAfterRename)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_DecodeChunk(benchmark::State& state) {
  std::vector<std::uint8_t> content(1u << 20);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 31) % 97);
  std::vector<std::uint8_t> frames(ZSTD_compressBound(content.size()));
  frames.resize(ZSTD_compress(frames.data(), frames.size(), content.data(), content.size(), 3));
  qvl::ChunkDecoder decoder;
  for (auto _ : state) {
    auto failure = decoder.decode(frames, content.size(), [](std::span<const std::uint8_t> piece) {
      benchmark::DoNotOptimize(piece.data());
      return qvl::success();
    });
    if (failure) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_DecodeChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
