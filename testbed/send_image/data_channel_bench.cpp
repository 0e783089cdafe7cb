// The data channel's throughput: 64 KiB blocks, compressible and random, sent by 32 threads through
// the pool's 32 TLS connections to the in-process appliance stand-in on loopback, against one plain
// TLS stream of the same bytes on loopback; and BLAKE3 of 64 KiB blocks against
// `b3sum --num-threads 1` over a file of the same size. Printed as MB/s and ratios.
// Usage: data_channel_bench [DIR] [MiB] (see testbed/bench_run/bench_run.h).
#include <blake3.h>
#include <signal.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_manager.h"
#include "protocol/buffers/compressor_factories.h"
#include "protocol/buffers/buffer_manager.h"
#include "testbed/appliance/appliance.h"
#include "testbed/bench_run/bench_run.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "winsim/module/module.h"

namespace {

using Clock = std::chrono::steady_clock;
using apache::thrift::transport::TSSLServerSocket;
using apache::thrift::transport::TSSLSocketFactory;

constexpr std::uint32_t kBlock = 65536;
// 64 MiB holds 1024 blocks, so block 1024 is written at offset 0 again. The source buffers have
// the same size, so an offset receives the same bytes on every lap.
constexpr std::uint64_t kWrap = 64ull << 20;  // the appliance's image wraps here, to bound its disk use

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
// Decimal megabytes: 67,108,864 bytes in 0.5 s give about 134.2 MB/s. Zero seconds, which
// PlainTlsStream returns when its writer fails, give 0 instead of a division by zero.
double MBps(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

// Sends `blocks` blocks of `source` (cycled) through the pool from 32 threads; seconds taken.
double SendThroughPool(BufferManager& pool, const std::string& source, std::uint64_t blocks) {
  // The next block index, shared by all senders: each post-increment hands an index to exactly one
  // thread, so no block is sent twice or skipped. A thread ends when it draws an index at or past
  // `blocks`.
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < 32; ++t) {
    senders.emplace_back([&] {
      for (std::uint64_t i = next++; i < blocks; i = next++) {
        AsyncOverLapped* buffer = pool.GetBuffer();
        // `source` must be a whole number of blocks long, or the copy would run past its end. With
        // 64 MiB, index 1025 copies from byte 65,536.
        std::memcpy(buffer->area(), source.data() + (i * kBlock) % source.size(), kBlock);
        buffer->m_length = kBlock;
        buffer->m_offset = static_cast<std::int64_t>((i * kBlock) % kWrap);
        buffer->dataRequest.volumeId = "bench";
        // A failed send is only counted. The buffer goes back to the pool either way, so failures
        // cannot use up the buffers the other senders need, and the block still counts in the
        // rate.
        if (buffer->sendData() != 0) ++failures;
        pool.PutBuffer(buffer);
      }
    });
  }
  for (auto& s : senders) s.join();
  if (failures) std::printf("  %d blocks failed\n", failures.load());
  return Seconds(start);
}

// One TLS stream of the same bytes to a reader that discards them; seconds taken.
double PlainTlsStream(const testbed::TestPki& pki, const std::string& source, std::uint64_t bytes) {
  auto serverFactory = std::make_shared<TSSLSocketFactory>();
  serverFactory->server(true);
  serverFactory->loadCertificate(pki.serverCert.c_str());
  serverFactory->loadPrivateKey(pki.serverKey.c_str());
  // Port 0 lets the system choose a free port, which is known only after listen(). The reader
  // thread and the client therefore start after that call.
  TSSLServerSocket server("localhost", 0, serverFactory);
  server.listen();
  const int port = server.getPort();
  std::thread reader([&] {
    try {
      auto peer = server.accept();
      std::vector<std::uint8_t> sink(kBlock);
      // Reads until the stream ends, without looking at the data. The end shows either as a count
      // of 0 or as the END_OF_FILE exception handled below.
      while (peer->read(sink.data(), kBlock) > 0) {
      }
      peer->close();
    } catch (const apache::thrift::transport::TTransportException& e) {
      // The writer's close ends the stream.
      if (e.getType() != apache::thrift::transport::TTransportException::END_OF_FILE)
        std::fprintf(stderr, "data_channel_bench: stream reader: %s\n", e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "data_channel_bench: stream reader: %s\n", e.what());
    }
  });
  auto clientFactory = std::make_shared<TSSLSocketFactory>();
  clientFactory->loadTrustedCertificates(pki.caCert.c_str());
  clientFactory->authenticate(true);
  double seconds = 0;
  try {
    auto client = clientFactory->createSocket("localhost", port);
    client->open();
    // Certificate loading and open() come before the clock starts; writing, flushing and closing
    // are inside the measured time.
    const auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes; sent += kBlock)
      client->write(reinterpret_cast<const std::uint8_t*>(source.data()) + sent % source.size(), kBlock);
    client->flush();
    client->close();
    seconds = Seconds(start);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "data_channel_bench: stream writer: %s\n", e.what());
    // If the client never connected, the reader may still be blocked in accept(). The interrupt
    // releases it, so that the join below can return; `seconds` stays 0.
    server.interrupt();
  }
  reader.join();
  server.close();
  return seconds;
}

// Hashes every block on its own with a fresh hasher, on the calling thread, and returns the
// seconds taken. One byte of each digest goes into `fold`, so each result is used and the work
// cannot be optimised away.
double Blake3Blocks(const std::string& source, std::uint64_t bytes) {
  const auto start = Clock::now();
  std::uint8_t digest[32];
  std::uint8_t fold = 0;
  for (std::uint64_t at = 0; at < bytes; at += kBlock) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, source.data() + at % source.size(), kBlock);
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    fold ^= digest[0];
  }
  const double seconds = Seconds(start);
  asm volatile("" : : "r"(fold));  // keeps the loop
  return seconds;
}

}  // namespace

// Measures in sequence: the pool with compressible and then random blocks, the plain stream, the
// block digests and finally b3sum. The agent folder, its configuration and the appliance's
// certificate have to be in place before the pool connects.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bench_options command{};
  bench_parse(argc, argv, "data_channel_bench",
              "The data channel's throughput through the pool's TLS connections, and the block digest's rate.", &command);
  const std::uint64_t mib = command.mib;
  const std::uint64_t bytes = mib << 20;
  const std::uint64_t blocks = bytes / kBlock;
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // The digest's file of the same size, and the appliance's few small files.
  const std::filesystem::path folder = bench_scratch(&command, "data-channel-bench", bytes + 16 * 1024 * 1024);
  winsim::SetExecutableFolderForTesting(folder.string());
  CLogManager::GetInstance().SelectChannel(kChannelAgent);
  std::filesystem::create_directories(folder / "certs");
  testbed::WriteAll(folder / "rezeze.cfg", "NUM_CONNECTIONS=32\n");

  testbed::ApplianceOptions options;
  options.stateDir = folder / "appliance";
  testbed::ApplianceStandIn appliance(options);
  appliance.Start();
  std::filesystem::copy_file(appliance.Pki()->caCert, folder / "certs" / "appliance.pem");

  std::string random(kWrap, '\0');
  std::mt19937_64 gen(1);
  // Fills the buffer eight bytes at a time, which works out because its size is a multiple of 8.
  // The fixed seed gives the same bytes on every run, so runs can be compared.
  for (std::size_t i = 0; i < random.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(random.data() + i, &v, 8);
  }
  std::string text;
  while (text.size() < kWrap) text += "block " + std::to_string(text.size()) + " of a compressible volume image; ";
  // The last phrase may overshoot, so the text is cut to exactly 64 MiB, a whole number of blocks
  // as SendThroughPool needs.
  text.resize(kWrap);

  BufferManager pool;
  // Ignores its arguments and gives zstd at level 3 for every request, so random blocks pass
  // through the compressor too.
  pool.SetCompressorChooser([](const std::string&, std::uint32_t, const std::vector<std::string>&) {
    return FindCompressorFactory("zstd")->factory(3);
  });
  TransferSettings settings;
  settings.host = "localhost";
  settings.port = appliance.AgentPort();
  settings.useCompression = true;
  if (!pool.Connect(settings)) bench_fail("the pool could not connect");
  std::printf("%llu MiB of 64 KiB blocks, 32 connections, zstd 3\n", static_cast<unsigned long long>(mib));
  const double compressible = SendThroughPool(pool, text, blocks);
  bench_check();
  const double noise = SendThroughPool(pool, random, blocks);
  bench_check();
  double stream = 0;
  try {
    stream = PlainTlsStream(*appliance.Pki(), random, bytes);
  } catch (const std::exception& e) {
    // A failure while the stream is being set up is reported but does not end the run: `stream`
    // stays 0, and the rate and ratio below print as 0.
    std::fprintf(stderr, "data_channel_bench: plain TLS stream: %s\n", e.what());
  }
  std::printf("  pool, compressible blocks: %8.1f MB/s\n", MBps(bytes, compressible));
  std::printf("  pool, random blocks:       %8.1f MB/s\n", MBps(bytes, noise));
  std::printf("  one plain TLS stream:      %8.1f MB/s\n", MBps(bytes, stream));
  // Both passes move the same number of bytes, so the ratio of rates is the inverse ratio of
  // times: 2 s for the stream against 1 s for the pool prints 2.00.
  std::printf("  random pool / stream:      %8.2f\n", stream / noise);
  pool.CleanTransport();
  appliance.Stop();

  bench_check();
  // The pool and the appliance are already shut down here, so their threads do not compete with
  // the hashing.
  const double ours = Blake3Blocks(random, bytes);
  const auto file = folder / "blake3.bin";
  {
    // Repeats the random data up to the requested size, the same bytes Blake3Blocks hashed: 100
    // MiB is one full 64 MiB copy plus 36 MiB. The scope frees this string before b3sum is timed.
    std::string whole;
    whole.reserve(bytes);
    while (whole.size() < bytes) whole += random.substr(0, std::min<std::uint64_t>(random.size(), bytes - whole.size()));
    testbed::WriteAll(file, whole);
  }
  const auto start = Clock::now();
  // The time covers starting the process and reading the file as well as hashing, while our own
  // figure covers memory only.
  const testbed::CommandResult b3 = testbed::RunProgram({"b3sum", "--num-threads", "1", file.string()});
  const double theirs = Seconds(start);
  std::printf("BLAKE3 of 64 KiB blocks:     %8.1f MB/s\n", MBps(bytes, ours));
  // A missing or failing b3sum costs only this comparison; the benchmark still exits with 0.
  if (b3.exitCode == 0) {
    std::printf("b3sum --num-threads 1:       %8.1f MB/s\n", MBps(bytes, theirs));
    std::printf("  ours / b3sum:              %8.2f\n", theirs / ours);
  } else {
    std::printf("b3sum did not run: %s\n", b3.err.c_str());
  }
  return 0;
}
