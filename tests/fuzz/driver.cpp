// A small mutation driver for targets in the libFuzzer entry-point form, so the project's
// parsers are fuzzed with g++ (and AddressSanitizer in the sanitizer build) for a bounded time
// in the test command. It is no replacement for a coverage-guided fuzzer: it mutates the seed
// corpus blindly, which still finds the crashes, overreads and hangs that matter most in code
// that parses what the sandbox sends.
//
// Usage: fuzz_<name> [--seconds N] [--runs N] [--seed S] SEED_DIR_OR_FILE...

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void add_seeds(const std::filesystem::path& path, std::vector<Bytes>& corpus) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
    }
  } else if (std::filesystem::is_regular_file(path, error)) {
    corpus.push_back(read_file(path));
  }
}

// Bytes that parsers of text protocols treat specially.
constexpr const char* INTERESTING[] = {"\n", "\r\n", "\"", "\\", "{", "}", "[", "]", ":", ",", "%", "@", "/", "?",
                                       "#", "\\u0000", "\\ud800", "\xff", "\xc0\x80", "\xf4\x90\x80\x80",
                                       "18446744073709551616", "-1", "0", "true", "null", "http://", "https://",
                                       "[::1]", "127.0.0.1", "%00", "%zz", " ", "\t"};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  Bytes mutate(const Bytes& input, const std::vector<Bytes>& corpus) {
    Bytes data = input;
    const int rounds = 1 + static_cast<int>(pick(4));
    for (int round = 0; round < rounds; ++round) mutate_once(data, corpus);
    if (data.size() > 64 * 1024) data.resize(64 * 1024);
    return data;
  }

 private:
  std::size_t pick(std::size_t bound) {
    if (bound == 0) return 0;
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

  void mutate_once(Bytes& data, const std::vector<Bytes>& corpus) {
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!data.empty()) data[pick(data.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!data.empty()) data[pick(data.size())] = static_cast<std::uint8_t>(pick(256));
        break;
      case 2: {  // insert random bytes
        std::size_t at = pick(data.size() + 1);
        std::size_t count = 1 + pick(8);
        for (std::size_t i = 0; i < count; ++i) {
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(pick(256)));
        }
        break;
      }
      case 3: {  // delete a range
        if (data.empty()) break;
        std::size_t at = pick(data.size());
        std::size_t count = 1 + pick(std::min<std::size_t>(16, data.size() - at));
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 4: {  // duplicate a range
        if (data.empty()) break;
        std::size_t at = pick(data.size());
        std::size_t count = 1 + pick(std::min<std::size_t>(64, data.size() - at));
        Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + count));
        std::size_t to = pick(data.size() + 1);
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
        break;
      }
      case 5: {  // splice in part of another input
        const Bytes& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        std::size_t from = pick(other.size());
        std::size_t count = 1 + pick(other.size() - from);
        std::size_t to = pick(data.size() + 1);
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(to), other.begin() + static_cast<std::ptrdiff_t>(from),
                    other.begin() + static_cast<std::ptrdiff_t>(from + count));
        break;
      }
      case 6: {  // insert an interesting token
        std::string token = INTERESTING[pick(std::size(INTERESTING))];
        std::size_t to = pick(data.size() + 1);
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(to), token.begin(), token.end());
        break;
      }
      default:  // truncate
        if (!data.empty()) data.resize(pick(data.size()));
        break;
    }
  }

  std::mt19937_64 random_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  long long runs = -1;
  std::uint64_t seed = 1;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (argument == "--runs" && i + 1 < argc) {
      runs = std::atoll(argv[++i]);
    } else if (argument == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      add_seeds(argument, corpus);
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  // Every seed as it is first, so a regression in a known input shows at once.
  for (const Bytes& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());

  Mutator mutator(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long long executed = 0;
  std::mt19937_64 chooser(seed ^ 0x9e3779b97f4a7c15ULL);
  while ((runs < 0 || executed < runs) && (runs >= 0 || std::chrono::steady_clock::now() < deadline)) {
    const Bytes& base = corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(chooser)];
    Bytes input = mutator.mutate(base, corpus);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++executed;
  }
  std::fprintf(stderr, "fuzz: %lld inputs, no failure\n", executed);
  return 0;
}
