/*
 * Runs the header reader and the model-fit decision end to end, against files in a temporary
 * directory, a local HTTP server with selectable misbehaviour, and made-up machines. The GGUF
 * writer supplies the bytes, read_gguf_header or is_model_supported takes a path or URL, and the
 * tests compare parsed text, error text or verdict. The remote tests also ask the server which
 * requests it saw, so they fix the number and bounds of the ranges as well as the result.
 */
#include "plugins/llamacpp-upstream/gguf_commands.h"
#include "plugins/llamacpp-upstream/gguf_utils.h"
#include "plugins/llamacpp-upstream/range_server.h"
#include "testing/gguf-writer/gguf_writer.h"
#include "testing/gguf-writer/tiny_llama.h"
#include "utils/http_client.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace qc::llamacpp {
namespace {

namespace fs = std::filesystem;
namespace gw = gguf_writer;
using gw::Value;
using gw::ValueType;
using testing::RangeServer;

using TempDir = ::qc::utils::TempDir;

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before a test opens it. An existing file is truncated, which lets one path be reused for several
// contents.
void write(fs::path const& p, std::string const& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A header whose metadata is about `header_bytes` long (a vocabulary of ~40-byte tokens), then
// `tail` bytes standing in for tensor data.
std::string model_with_header_of(std::size_t header_bytes, std::size_t tail) {
  // A token costs 40 bytes in the file: an 8-byte length and the 32 characters it is padded to.
  // With header_bytes 5,800,000 that gives 145,000 tokens.
  std::size_t const tokens = header_bytes / 40;
  std::vector<std::string> vocab;
  vocab.reserve(tokens);
  for (std::size_t i = 0; i < tokens; ++i) {
    std::string t = "tok" + std::to_string(i);
    t.resize(32, 'x');
    vocab.push_back(std::move(t));
  }
  gw::GgufFile f;
  // The block count stands after the vocabulary, so a test that finds it knows the reader got
  // through every token.
  f.metadata = {{"general.architecture", Value::str("llama")},
                {"tokenizer.ggml.tokens", Value::strings(vocab)},
                {"llama.block_count", Value::u32(2)}};
  f.tensor_count_override = 0;
  std::string bytes = gw::serialize(f);
  bytes.append(tail, '\0');
  return bytes;
}

// A local path needs no HTTP engine, so empty options will do. Floats are expected in fixed
// notation, 0.00001 rather than 1e-05, and the token list as a skip notice.
TEST(GgufLocalTest, ReadsAFileWrittenByTheWriter) {
  TempDir dir;
  fs::path const p = dir.path() / "tiny.gguf";
  ASSERT_TRUE(gw::write_file(p, gw::make_tiny_llama()));
  auto r = read_gguf_header(p.string(), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(r->tensor_count, 21u);
  EXPECT_EQ(r->metadata.at("general.architecture"), "llama");
  EXPECT_EQ(r->metadata.at("llama.attention.layer_norm_rms_epsilon"), "0.00001");
  EXPECT_EQ(r->metadata.at("llama.rope.freq_base"), "10000");
  EXPECT_TRUE(r->metadata.at("tokenizer.ggml.tokens").starts_with("<Array of type String with "));
}

TEST(GgufLocalTest, Errors) {
  TempDir dir;
  write(dir.path() / "empty.gguf", "");
  write(dir.path() / "other.gguf", "PK\3\4 not a model at all");
  struct Case {
    std::string path, error;
  };
  // Failures to open and failures to parse carry different prefixes. The upper-case HTTP address
  // counts as a local path, because the scheme is matched case-sensitively, and fails to open like
  // the missing file.
  for (Case const& c : std::vector<Case>{
           {(dir.path() / "empty.gguf").string(), "Failed to parse GGUF metadata: " + std::string(kUnexpectedEnd)},
           {(dir.path() / "other.gguf").string(), "Failed to parse GGUF metadata: Not a GGUF file"},
           {(dir.path() / "missing.gguf").string(), "Failed to open local file " +
                                                        (dir.path() / "missing.gguf").string() +
                                                        ": No such file or directory (os error 2)"},
           {"HTTP://127.0.0.1:1/x.gguf",
            "Failed to open local file HTTP://127.0.0.1:1/x.gguf: No such file or directory (os error 2)"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read_gguf_header(c.path, {}).error(), c.error);
  }
  EXPECT_TRUE(
      read_gguf_header(dir.path().string(), {}).error().starts_with("Failed to parse GGUF metadata: Is a directory"));
}

// A FIFO (or any file a read can wait on forever) is refused before it is read.
TEST(GgufLocalTest, AFifoIsRefusedWithoutWaiting) {
  TempDir dir;
  fs::path const fifo = dir.path() / "model.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The promise is shared with the thread, and the path copied into it, so both stay alive if the
  // wait below gives up and the test returns while the thread is still blocked.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto got = answer->get_future();
  // Detached: a read that waits for a writer must fail the test, not hang it.
  std::thread([answer, path = fifo.string()] {
    auto r = read_gguf_header(path, {});
    answer->set_value(r ? std::string("read") : r.error());
  }).detach();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read waited on the FIFO";
  EXPECT_EQ(got.get(), "Failed to open local file " + fifo.string() + ": not a regular file");
}

TEST(GgufLocalTest, SkipPastTheEndOfTheFileIsRefused) {
  // The last entry claims 1,000 u64 elements but the file ends after 10: a seek would succeed,
  // the read must not.
  gw::ByteWriter w;
  w.u32(gw::kMagic);
  w.u32(3);
  w.u64(0);
  w.u64(1);
  w.str("k");
  // Code 9 is an array and 10 its u64 elements: 1,000 of them need 8,000 bytes, but only 80
  // follow.
  w.u32(9);
  w.u32(10);
  w.u64(1000);
  w.raw(std::string(80, '\0'));
  TempDir dir;
  write(dir.path() / "short.gguf", w.bytes());
  EXPECT_EQ(read_gguf_header((dir.path() / "short.gguf").string(), {}).error(),
            "Failed to parse GGUF metadata: Error reading metadata entry 0: " + std::string(kUnexpectedEnd));
}

TEST(GgufLocalTest, TruncatedFilesFailAtEveryField) {
  TempDir dir;
  std::vector<gw::Mark> marks;
  gw::GgufFile f = gw::make_tiny_llama();
  std::string const full = gw::serialize(f, &marks);
  fs::path const p = dir.path() / "cut.gguf";
  std::size_t checked = 0;
  // A cut at a mark's offset leaves out the marked field and all that follows, so the parser must
  // run out of data.
  for (auto const& m : marks) {
    if (m.name.starts_with("tensor")) continue;  // tensor infos are never read
    write(p, full.substr(0, m.offset));
    auto r = read_gguf_header(p.string(), {});
    ASSERT_FALSE(r) << m.name;
    EXPECT_TRUE(r.error().starts_with("Failed to parse GGUF metadata: ")) << r.error();
    ++checked;
  }
  // Without this, an empty list of marks would let the test pass with nothing tried.
  EXPECT_GT(checked, 50u);
}

// Each test gets its own fixture and so its own engine. options() hands out a pointer to that
// member, so the options must not outlive the fixture.
struct Remote : ::testing::Test {
  http::Engine engine;
  RemoteReadOptions options() {
    RemoteReadOptions o;
    o.engine = &engine;
    o.idle_timeout = std::chrono::milliseconds(2000);
    return o;
  }
};

TEST_F(Remote, SmallFileTakesOneRangeRequest) {
  std::string const bytes = gw::serialize(gw::make_tiny_llama());
  RangeServer server(bytes);
  auto r = read_gguf_header(server.url(), options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->metadata.at("general.architecture"), "llama");
  EXPECT_EQ(server.requests(), 1u);
  // Range bounds are inclusive: 0-2097151 is 2,097,152 bytes, one step of 2 MiB.
  EXPECT_EQ(server.range_headers().at(0), "bytes=0-2097151");
}

TEST_F(Remote, LargeHeaderIsFetchedInSteps) {
  // The header is longer than two steps (4,194,304) and shorter than three (6,291,456), so three
  // ranges are needed. The tail brings the file to about 8.8 million bytes, which makes the third
  // range a full one and the byte count below exact.
  std::string const bytes = model_with_header_of(5'800'000, 3'000'000);
  RangeServer server(bytes);
  auto r = read_gguf_header(server.url(), options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->metadata.at("llama.block_count"), "2");
  auto const ranges = server.range_headers();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "bytes=0-2097151");
  EXPECT_EQ(ranges[1], "bytes=2097152-4194303");
  EXPECT_EQ(ranges[2], "bytes=4194304-6291455");
  EXPECT_EQ(server.bytes_sent(), 3u * 2'097'152);
}

TEST_F(Remote, ServerIgnoringRangeIsReadAsOneStreamAndCut) {
  // 20 MiB file, header in its first 3 MiB: one request, and the transfer ends once the header
  // parses instead of taking the whole body (or appending it again and again).
  std::string const bytes = model_with_header_of(3'000'000, 17'000'000);
  // At 3,000,000 bytes the header ends in the second step, so the reader has to go on with the
  // same response instead of sending another request.
  RangeServer server(bytes, RangeServer::Mode::IgnoreRange);
  auto r = read_gguf_header(server.url(), options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->metadata.at("llama.block_count"), "2");
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(Remote, ServerIgnoringRangeWithUnparsableBodyEndsAtTheLimit) {
  RemoteReadOptions o = options();
  o.step = 64 * 1024;
  o.limit = 1 * 1024 * 1024;
  // The 0xFF bytes make the entry count the largest 64-bit number, which the parser refuses as
  // more than the data can hold. More bytes cannot cure that, so the 1 MiB limit has to end the
  // transfer.
  std::string junk = "GGUF";
  junk.append(4 * 1024 * 1024, '\xFF');  // a version and counts that run past any limit
  RangeServer server(junk, RangeServer::Mode::IgnoreRange);
  EXPECT_EQ(read_gguf_header(server.url(), o).error(), "Could not parse GGUF metadata from downloaded data");
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(Remote, OverSendingServerIsCutAtTheRange) {
  std::string const bytes = model_with_header_of(2'500'000, 5'000'000);
  RangeServer server(bytes, RangeServer::Mode::OverSend);
  auto r = read_gguf_header(server.url(), options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.requests(), 2u);
  // The second range starts right behind the first, so the surplus the server sent did not shift
  // the position.
  EXPECT_EQ(server.range_headers().at(1), "bytes=2097152-4194303");
}

TEST_F(Remote, FailuresGiveTheirTexts) {
  {
    RangeServer server("", RangeServer::Mode::NotFound);
    EXPECT_EQ(read_gguf_header(server.url(), options()).error(), "Could not parse GGUF metadata from downloaded data");
    EXPECT_EQ(server.requests(), 1u);
  }
  {
    // A file shorter than a step that ends inside its header.
    std::string const bytes = gw::serialize(gw::make_tiny_llama());
    RangeServer server(bytes.substr(0, 4000));
    EXPECT_EQ(read_gguf_header(server.url(), options()).error(), "Could not parse GGUF metadata from downloaded data");
  }
  {
    int port = 0;
    {
      // The server is destroyed at the end of this block, which leaves a port number that it no
      // longer serves.
      RangeServer gone("x");
      port = gone.port();
    }
    auto r = read_gguf_header("http://127.0.0.1:" + std::to_string(port) + "/model.gguf", options());
    EXPECT_TRUE(r.error().starts_with("Failed to fetch chunk 0-2097151: ")) << r.error();
  }
  {
    RangeServer server("x", RangeServer::Mode::Stall);
    RemoteReadOptions o = options();
    o.idle_timeout = std::chrono::milliseconds(300);
    auto r = read_gguf_header(server.url(), o);
    EXPECT_TRUE(r.error().starts_with("Failed to fetch chunk 0-2097151: ")) << r.error();
  }
}

// --- model fit against a real file ---------------------------------------------------------

hardware::SystemInfo machine(std::uint64_t ram_mib, std::vector<hardware::GpuInfo> gpus = {}) {
  hardware::SystemInfo s;
  // total_memory is given in MiB; an empty GPU list stands for a machine without one.
  s.total_memory = ram_mib;
  s.gpus = std::move(gpus);
  return s;
}

TEST(ModelFitFileTest, IsModelSupportedUsesFileSizeAndHeader) {
  TempDir dir;
  fs::path const p = dir.path() / "tiny.gguf";
  ASSERT_TRUE(gw::write_file(p, gw::make_tiny_llama()));
  FitContext ctx;
  // Replaces the default, which would ask the real machine and make the verdict depend on where
  // the test runs. 16384 MiB is 17,179,869,184 bytes, far above the reserve of 2,288,490,189; with
  // no GPU listed, a model that fits is expected to be Green, not Yellow.
  ctx.system_info = [] { return machine(16384); };
  auto r = is_model_supported(p.string(), 512, std::nullopt, std::nullopt, ctx, upstream_scheme());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ModelSupportStatus::Green);
  ctx.system_info = [] { return machine(1024); };  // below the reserve: nothing fits
  EXPECT_EQ(*is_model_supported(p.string(), 512, std::nullopt, std::nullopt, ctx, upstream_scheme()),
            ModelSupportStatus::Red);

  // Only https addresses are sized over the network; a plain http one is taken for a file name,
  // and asking for that file's length fails.
  EXPECT_TRUE(
      is_model_supported("http://127.0.0.1:1/m.gguf", std::nullopt, std::nullopt, std::nullopt, ctx, upstream_scheme())
          .error()
          .starts_with("Failed to get file metadata: "));
  write(dir.path() / "bad.gguf", "nope");
  EXPECT_EQ(is_model_supported((dir.path() / "bad.gguf").string(), std::nullopt, std::nullopt, std::nullopt, ctx,
                               upstream_scheme())
                .error(),
            "Failed to parse GGUF metadata: Not a GGUF file");
}

}  // namespace
}  // namespace qc::llamacpp
