// lumaport-send's library against a real receiver on loopback (TLS, the
// accept loop, the router and storage; no announcement, so no namespace).
#include <gtest/gtest.h>

#include "payload.hpp"
#include "rotation.hpp"
#include "sender.hpp"
#include "tls_client.hpp"

namespace {

using testing_support::LoopbackReceiver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 17) % 251);
  return data;
}

struct SenderTest : ::testing::Test {
  LoopbackReceiver receiver;
  TempDir source;
  sender::Options options;

  sender::Pairing pairing() { return sender::parse_pairing(server::payload(*receiver.shared)).value(); }
  std::filesystem::path file(const std::string& name, const std::string& content) {
    write_file(source / name, content);
    return source / name;
  }
};

TEST_F(SenderTest, MultiChunkUploadStoresTheSameBytes) {
  options.chunk_size = 1000;
  const std::string data = pattern(10'500);
  std::vector<std::uint64_t> seen;
  const auto stored = sender::upload_file(pairing(), "127.0.0.1", file("data.bin", data), options,
                                          [&](std::uint64_t done, std::uint64_t) { seen.push_back(done); });
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(stored->name, "data.bin");
  EXPECT_EQ(stored->sha256, testing_support::sha256_hex(data));
  EXPECT_EQ(read_file(receiver.dir / "data.bin"), data);
  EXPECT_EQ(seen.back(), data.size());
}

TEST_F(SenderTest, NameCollisionGetsTheReceiversName) {
  write_file(receiver.dir / "photo.jpg", "already here");
  const auto stored = sender::upload_file(pairing(), "127.0.0.1", file("photo.jpg", "new photo"), options, {});
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(stored->name, "photo (1).jpg");
  EXPECT_EQ(read_file(receiver.dir / "photo.jpg"), "already here");
}

TEST_F(SenderTest, ResumesWhenTheReceiverReportsAShorterFile) {
  options.chunk_size = 1000;
  const std::string data = pattern(5'000);
  bool cut = false;
  const auto stored = sender::upload_file(
      pairing(), "127.0.0.1", file("resume.bin", data), options, [&](std::uint64_t done, std::uint64_t) {
        // After the third chunk is confirmed, the stored file loses its tail.
        if (!cut && done == 3000 && std::filesystem::file_size(receiver.dir / "resume.bin") == 3000) {
          std::filesystem::resize_file(receiver.dir / "resume.bin", 1500);
          cut = true;
        }
      });
  ASSERT_TRUE(cut);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(read_file(receiver.dir / "resume.bin"), data);
  EXPECT_EQ(stored->sha256, testing_support::sha256_hex(data));
}

TEST_F(SenderTest, KeepsGoingWhileTheTokenRotates) {
  options.chunk_size = 100;
  const std::string data = pattern(1'000);
  int rotations = 0;
  const auto stored = sender::upload_file(pairing(), "127.0.0.1", file("long.bin", data), options,
                                          [&](std::uint64_t done, std::uint64_t) {
                                            if (done % 200 == 0 && done > 0 && rotations < 4) {
                                              server::rotate(*receiver.shared, 60);
                                              ++rotations;
                                            }
                                          });
  EXPECT_GE(rotations, 3);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(read_file(receiver.dir / "long.bin"), data);
}

TEST_F(SenderTest, WrongPinIsRefusedBeforeAnyRequest) {
  sender::Pairing p = pairing();
  p.pin = std::string(64, '0');
  const auto host = sender::choose_host(p, options);
  ASSERT_FALSE(host.ok());
  EXPECT_NE(host.error().text.find("(pin)"), std::string::npos) << host.error().text;
  const auto stored = sender::upload_file(p, "127.0.0.1", file("secret.txt", "secret"), options, {});
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().text.find("(pin)"), std::string::npos);
  EXPECT_TRUE(receiver.shared->upload_paths.read([](const auto& m) { return m.empty(); })) << "a request got through";
}

TEST_F(SenderTest, RefusedTokenStopsWithAClearError) {
  sender::Pairing p = pairing();
  p.token = std::string(32, 'f');
  const auto stored = sender::upload_file(p, "127.0.0.1", file("a.txt", "abc"), options, {});
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().text.find("401"), std::string::npos) << stored.error().text;
}

TEST_F(SenderTest, ChoosesTheFirstHostThatAnswers) {
  sender::Pairing p = pairing();
  p.hosts = {"127.0.0.2", "127.0.0.1"};  // nothing listens on .2
  const auto host = sender::choose_host(p, options);
  ASSERT_TRUE(host.ok()) << host.error().text;
  EXPECT_EQ(host.value(), "127.0.0.1");
}

TEST(Pairing, ParsingTable) {
  const std::string pin(64, 'a');
  EXPECT_TRUE(sender::parse_pairing(R"({"e":1,"h":["10.0.0.2"],"k":")" + pin + R"(","p":5,"s":"s","t":"t","v":1})").ok());
  for (const std::string& bad : std::vector<std::string>{"nope", "[]", R"({"h":[],"p":1})",
                                R"({"e":1,"h":["x"],"k":"short","p":5,"s":"s","t":"t","v":1})",
                                R"({"e":1,"h":["x"],"k":")" + pin + R"(","p":"5","s":"s","t":"t","v":1})"}) {
    EXPECT_FALSE(sender::parse_pairing(bad).ok()) << bad;
  }
  TempDir dir;
  write_file(dir / "s.json", R"({"payload":"{\"h\":[\"10.0.0.2\"],\"k\":\")" + pin + R"(\",\"p\":5,\"s\":\"s\",\"t\":\"t\"}"})");
  EXPECT_TRUE(sender::pairing_from_session_file(dir / "s.json").ok());
  EXPECT_FALSE(sender::pairing_from_session_file(dir / "missing.json").ok());
}

TEST(Upload, EmptyFileAndBadChunkSizeAreRefusedLocally) {
  TempDir dir;
  write_file(dir / "empty", "");
  sender::Pairing p;
  p.hosts = {"127.0.0.1"};
  sender::Options options;
  EXPECT_FALSE(sender::upload_file(p, "127.0.0.1", dir / "empty", options, {}).ok());
  write_file(dir / "x", "x");
  options.chunk_size = sender::max_chunk + 1;
  EXPECT_FALSE(sender::upload_file(p, "127.0.0.1", dir / "x", options, {}).ok());
}

}  // namespace
