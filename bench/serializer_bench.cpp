// Serializer throughput against its single-pass limit, and its memory use.
//
// Serialising the email message costs, per byte, one SHA-224 update and one
// AES-256-CTR pass (plus copies). The best any single-pass implementation can
// do is therefore limit = 1 / (1/aes + 1/sha), both measured here in the same
// run on the same buffer. The report prints the serializer's share of it.
//
// Before the benchmarks, a 100 MiB message is serialised from a generator
// reader to a discarding writer, and the growth of peak RSS is reported: the
// message is streamed, so the growth must stay far below its size.
#include <benchmark/benchmark.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/io.hpp"
#include "pkg/protocol/serializer.hpp"
#include "pkg/protocol/stream.hpp"

namespace {

using namespace qel;

constexpr size_t kMessage = 10 << 20;
constexpr uint64_t kBigMessage = 100ull << 20;

std::string g_keyPath;
std::shared_ptr<protocol::Serializer> g_serializer;

// Writes a fresh 2048-bit registry key, PKCS #1 public PEM, to a temp file.
std::string MakePublicKeyFile() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  char tmpl[] = "/tmp/qel-bench-XXXXXX";
  int fd = mkstemp(tmpl);
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  if (pkey == nullptr || fd < 0 || ectx == nullptr || OSSL_ENCODER_to_data(ectx, &data, &len) != 1 ||
      write(fd, data, len) != static_cast<ssize_t>(len)) {
    std::fprintf(stderr, "serializer_bench: cannot make a key\n");
    std::exit(1);
  }
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ectx);
  EVP_PKEY_free(pkey);
  close(fd);
  return tmpl;
}

std::string Header(uint64_t messageLen) {
  std::string s("\xEA\xFF\xE6\x02", 4);
  auto container = [&s](uint8_t type, uint64_t len) {
    s.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(len >> shift));
  };
  const std::string sender = "sender@example.org";
  container(protocol::kSMTPMailFrom, sender.size());
  s += sender;
  container(protocol::kEmailMessage, messageLen);
  return s;
}

// A stream whose message is produced on the fly, never held in memory.
class GeneratorReader : public common::Reader {
 public:
  GeneratorReader(std::string head, uint64_t body) : head_(std::move(head)), left_(body) {}
  common::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    if (left_ == 0) return {0, common::ErrEOF()};
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(x_ += 0x9E3779B9u);
    left_ -= n;
    return {n, {}};
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  uint64_t left_;
  uint32_t x_ = 1;
};

long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void MeasureStreamingMemory() {
  // Warm up: the first serialisation allocates the process's long-lived pieces.
  GeneratorReader warm(Header(1 << 20), 1 << 20);
  common::DiscardWriter sink0;
  (void)g_serializer->Serialize(warm, sink0);
  const long before = MaxRSSKiB();
  GeneratorReader big(Header(kBigMessage), kBigMessage);
  common::DiscardWriter sink;
  auto resp = g_serializer->Serialize(big, sink);
  const long after = MaxRSSKiB();
  if (!resp) {
    std::fprintf(stderr, "serializer_bench: %s\n", resp.error().Text().c_str());
    std::exit(1);
  }
  std::printf("Peak RSS while serialising a 100 MiB message: +%ld KiB over a baseline of %ld KiB "
              "(goal: under 16384 KiB); %llu bytes written\n",
              after - before, before, static_cast<unsigned long long>(sink.Total()));
}

std::vector<uint8_t>& Buffer() {
  static std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kMessage);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
  }();
  return buf;
}

void BM_Serialize10MiB(benchmark::State& state) {
  std::string in = Header(kMessage);
  in.append(reinterpret_cast<const char*>(Buffer().data()), Buffer().size());
  for (auto _ : state) {
    common::BytesReader r(in);
    common::DiscardWriter w;
    auto resp = g_serializer->Serialize(r, w);
    if (!resp) state.SkipWithError(resp.error().Text().c_str());
    benchmark::DoNotOptimize(w.Total());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessage));
}

void BM_AES256CTR(benchmark::State& state) {
  auto& buf = Buffer();
  unsigned char key[32] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
    int n = 0;
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessage));
}

void BM_SHA224(benchmark::State& state) {
  auto& buf = Buffer();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), md, &len, EVP_sha224(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessage));
}

BENCHMARK(BM_AES256CTR)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SHA224)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Serialize10MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's bytes per second for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  g_keyPath = MakePublicKeyFile();
  auto s = protocol::NewSerializer(g_keyPath);
  std::filesystem::remove(g_keyPath);
  if (!s) {
    std::fprintf(stderr, "serializer_bench: %s\n", s.error().Text().c_str());
    return 1;
  }
  g_serializer = *s;
  MeasureStreamingMemory();

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double aes = reporter.rates["BM_AES256CTR"], sha = reporter.rates["BM_SHA224"];
  double ser = reporter.rates["BM_Serialize10MiB"];
  if (aes > 0 && sha > 0 && ser > 0) {
    double limit = 1.0 / (1.0 / aes + 1.0 / sha);
    std::printf("Serialize: %.0f MB/s; single-pass limit 1/(1/aes + 1/sha) = %.0f MB/s "
                "(aes %.0f, sha224 %.0f); %.1f%% of the limit (goal: 90%%)\n",
                ser / 1e6, limit / 1e6, aes / 1e6, sha / 1e6, 100.0 * ser / limit);
  }
  benchmark::Shutdown();
  return 0;
}
