/*
 * Round-trips data through the parallel gzip writer and the streaming inflate source. Input is
 * written in uneven pieces with several thread counts and block sizes. The result must be one
 * standard gzip member that zlib decodes, must compress within about 1% of one level 9 stream, and
 * must read back through InflateSource both inline and in the background. The reader must also
 * accept concatenated members and zero padding, refuse non-gzip input when constructed, and report
 * truncation or damage as CorruptStream.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "qelnative/gzip_reader.hpp"
#include "qelnative/gzip_writer.hpp"

namespace {

std::string sample(std::size_t size, unsigned seed) {
  // Half text-like runs, half noise: both deflate paths are taken.
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (rng() % 2) {
      out += "row " + std::to_string(rng() % 1000) + ", value " + std::to_string(rng() % 50) + "\n";
    } else {
      for (int i = 0; i < 64; ++i) out.push_back(static_cast<char>(rng()));
    }
  }
  out.resize(size);
  return out;
}

std::string gzip_parallel(const std::string& input, unsigned threads, std::size_t block) {
  // Writes to an anonymous temporary file, then reads back its whole content from offset 0 once
  // the writer's scope has ended.
  FILE* f = std::tmpfile();
  int fd = fileno(f);
  {
    qel::gz::ParallelWriter w(fd, "tmp", {9, threads, block});
    // Uneven writes, so blocks fill across calls.
    for (std::size_t pos = 0; pos < input.size(); pos += 70001)
      w.write(input.data() + pos, std::min<std::size_t>(70001, input.size() - pos));
    // finish is called before the writer goes out of scope, so every block and the trailer are in
    // the file when it is read.
    w.finish();
  }
  std::string out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  pread(fd, out.data(), out.size(), 0);
  std::fclose(f);
  return out;
}

std::string inflate_all(const std::string& gz, std::size_t piece = 4096, bool background = false) {
  // Drains the source with peek and consume until peek returns an empty span; piece and background
  // are passed through to the source.
  qel::gz::InflateSource src(reinterpret_cast<const unsigned char*>(gz.data()), gz.size(), piece, background);
  std::string out;
  for (auto s = src.peek(); !s.empty(); s = src.peek()) {
    out.append(reinterpret_cast<const char*>(s.data()), s.size());
    src.consume(s.size());
  }
  return out;
}

TEST(ParallelGzip, IsOneStandardMemberWhateverTheBlocksAndThreads) {
  struct Case {
    std::size_t size;
    unsigned threads;
    std::size_t block;
  };
  // The sizes cover empty input, one byte, exactly one block, one byte over a block, and many
  // blocks with one and with several threads.
  const Case cases[] = {
      {0, 4, 65536},          {1, 1, 65536},        {65536, 4, 65536},  // exactly one block
      {65537, 4, 65536},      {1000000, 1, 65536},  {1000000, 4, 65536},
      {3000000, 8, 512 * 1024},
  };
  for (const auto& c : cases) {
    const std::string input = sample(c.size, static_cast<unsigned>(c.size));
    const std::string gz = gzip_parallel(input, c.threads, c.block);
    // zlib, as any gzip reader: one member, trailer checked, nothing after it.
    z_stream zs{};
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper. The output buffer is one byte larger than
    // the input, so any extra output would show in total_out.
    ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    std::string out(c.size + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << c.size;
    // avail_in of 0 means the member used up every byte, with nothing left after it.
    EXPECT_EQ(zs.avail_in, 0u) << c.size;
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, input) << c.size;
    EXPECT_EQ(inflate_all(gz), input) << c.size;
    EXPECT_EQ(inflate_all(gz, 100000, true), input) << c.size;
  }
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(ParallelGzip, RatioStaysThatOfOneLevel9Stream) {
  // Incompressible blocks are stored without level-9 effort; blocks that only
  // look random byte by byte but repeat within deflate's reach still shrink.
  // A 30 KiB random chunk over and over: every byte value equally often,
  // yet each repeat lies within deflate's 32 KiB reach.
  std::string repeated;
  const std::string chunk = random_bytes(30 * 1024, 3);
  while (repeated.size() < 3000000) repeated += chunk;
  std::string mixed = random_bytes(1500000, 4) + sample(1500000, 5);
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"text and noise", sample(4000000, 7)},
      {"random", random_bytes(3000000, 9)},
      {"repeated random chunk", repeated},
      {"random then text", mixed},
  };
  for (const auto& c : cases) {
    const std::string parallel = gzip_parallel(c.input, 8, 512 * 1024);
    uLongf size = compressBound(c.input.size());
    std::string single(size, '\0');
    compress2(reinterpret_cast<Bytef*>(single.data()), &size, reinterpret_cast<const Bytef*>(c.input.data()),
              c.input.size(), 9);
    // The parallel file may be at most 1% larger than zlib's single level 9 stream of the same
    // input.
    EXPECT_LE(static_cast<double>(parallel.size()), static_cast<double>(size) * 1.01) << c.what;
    EXPECT_EQ(inflate_all(parallel), c.input) << c.what;
  }
}

TEST(InflateSource, ReadsConcatenatedMembersAndTellsFaultsApart) {
  const std::string a = sample(100000, 1), b = sample(50000, 2);
  const std::string ga = gzip_parallel(a, 2, 65536), gb = gzip_parallel(b, 2, 65536);
  for (bool background : {false, true}) {
    EXPECT_EQ(inflate_all(ga + gb, 4096, background), a + b);
    EXPECT_EQ(inflate_all(ga + std::string(10, '\0'), 4096, background), a);  // zero padding after a member
  }

  // A null empty buffer and plain text both fail with NotGzip at construction, not at the first
  // read.
  EXPECT_THROW(qel::gz::InflateSource(nullptr, 0), qel::gz::NotGzip);
  const std::string text = "plain text, not gzip";
  EXPECT_THROW(qel::gz::InflateSource(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
               qel::gz::NotGzip);

  std::string corrupt = ga;
  // Flipping bits mid-stream damages the deflate data. Flipping a bit six bytes from the end hits
  // the CRC-32, which sits before the four-byte length in the gzip trailer.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_crc = ga;
  bad_crc[bad_crc.size() - 6] ^= 1;
  // Cutting the stream in half or just before the length field must also give CorruptStream, in
  // both reading modes.
  for (const std::string& broken : {ga.substr(0, ga.size() / 2), ga.substr(0, ga.size() - 4), corrupt, bad_crc}) {
    EXPECT_THROW(inflate_all(broken), qel::gz::CorruptStream);
    EXPECT_THROW(inflate_all(broken, 4096, true), qel::gz::CorruptStream);
  }
}

}  // namespace
