// Sealing and opening texts of 0 bytes, 1 KiB and the 20455-byte capacity, beside a raw OpenSSL
// EVP SEED-CBC encryption and decryption of the same number of framed bytes. The codec's extra work
// (hash, framing, hexadecimal, checks) is the difference between the pairs; the goal is at most
// 1.15 times the raw cipher at 20455 bytes.
//
//   build/bench/crypto/crypto_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agent/crypto/crypto_util.h"
#include "agent/crypto/seal_codec.h"

// Every heap allocation of the process, OpenSSL's included, so each benchmark can show how many a
// call makes.
std::atomic<long> gAllocations{0};

// Out of line, so the compiler does not pair the malloc and free inside them across call sites.
[[gnu::noinline]] void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void* countedMalloc(std::size_t size, const char*, int) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void* countedRealloc(void* p, std::size_t size, const char*, int) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
void countedFree(void* p, const char*, int) { std::free(p); }

// Runs the loop body and reports heap allocations per iteration as a counter.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state) : state_(state), start_(gAllocations.load()) {}
  ~AllocationCount() {
    const double perCall = static_cast<double>(gAllocations.load() - start_) / static_cast<double>(state_.iterations());
    state_.counters["allocs_per_call"] = perCall;
  }

 private:
  benchmark::State& state_;
  long start_;
};

constexpr const char* kBenchKey = "2718281828459045";

std::string textOf(std::size_t bytes) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

const EVP_CIPHER* rawSeed() {
  static EVP_CIPHER* cipher = [] {
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(libctx, "legacy");
    return EVP_CIPHER_fetch(libctx, "SEED-CBC", nullptr);
  }();
  return cipher;
}

const unsigned char* key() { return reinterpret_cast<const unsigned char*>(kBenchKey); }

const wardhost::SealingKeySource& benchKeys() {
  static const wardhost::SealingKeySource keys(kBenchKey);
  return keys;
}

void BM_Seal(benchmark::State& state) {
  const std::string text = textOf(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(wardhost::kSealBufferSize);
  AllocationCount allocations(state);
  for (auto _ : state) {
    wardhost::GetEncryptData(text.c_str(), out.data(), benchKeys());
    benchmark::DoNotOptimize(out.data());
  }
  if (out[0] != 'A') state.SkipWithError("sealing failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
  const std::string text = textOf(static_cast<std::size_t>(state.range(0)));
  std::vector<char> sealed(wardhost::kSealBufferSize);
  wardhost::GetEncryptData(text.c_str(), sealed.data(), benchKeys());
  std::vector<char> out(wardhost::kSealBufferSize, '\0');
  AllocationCount allocations(state);
  for (auto _ : state) {
    // The caller's buffer is zero-filled once: opening the same string rewrites the same bytes.
    wardhost::GetDecryptData(sealed.data(), out.data(), benchKeys());
    benchmark::DoNotOptimize(out.data());
  }
  if (std::strlen(out.data()) != 8 + text.size()) state.SkipWithError("opening failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CryptoUtilRoundTrip(benchmark::State& state) {
  const std::string text = textOf(static_cast<std::size_t>(state.range(0)));
  const wardhost::CryptoUtil cryptor(benchKeys());
  AllocationCount allocations(state);
  for (auto _ : state) {
    auto opened = cryptor.callDecrypt(cryptor.callEncrypt(text));
    benchmark::DoNotOptimize(opened);
  }
}

// The cipher alone over the framed text (8 + n bytes, padded), as one encryption with a fresh IV.
void BM_RawSeedEncrypt(benchmark::State& state) {
  const std::string framed = "811c9dc5" + textOf(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(framed.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    int f = 0;
    EVP_EncryptInit_ex2(ctx, rawSeed(), key(), key(), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(framed.data()),
                      static_cast<int>(framed.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawSeedDecrypt(benchmark::State& state) {
  const std::size_t framedBytes = 8 + static_cast<std::size_t>(state.range(0));
  const std::size_t cipherBytes = (framedBytes / 16 + 1) * 16;
  std::vector<unsigned char> in(cipherBytes, 0x5a);
  std::vector<unsigned char> out(cipherBytes + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    int f = 0;
    EVP_DecryptInit_ex2(ctx, rawSeed(), key(), key(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + n, &f);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

#define SIZES Arg(0)->Arg(1024)->Arg(20455)
BENCHMARK(BM_RawSeedEncrypt)->SIZES;
BENCHMARK(BM_Seal)->SIZES;
BENCHMARK(BM_RawSeedDecrypt)->SIZES;
BENCHMARK(BM_Open)->SIZES;
BENCHMARK(BM_CryptoUtilRoundTrip)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL's first allocation.
  CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
